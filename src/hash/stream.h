// The streaming XXH3-128 state that JavaScript holds as an external (XxHash128Stream), and its
// idle/busy tag. The JavaScript side (the external and its checks) is node/hash/stream_binding.h.
//
// Ownership and threads: the external owns the allocation; its finalizer frees it. The tag is
// read and written on the JavaScript thread only. While the tag says busy, one background
// ingestion owns the hashing state and exactly one pool thread at a time may update it; every
// synchronous stream function refuses a busy state, which is what keeps JavaScript away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hash/xxh3.h"

namespace tarvik {

// 584 bytes, allocated 64-byte aligned: the xxHash state, then the tag word. Kept as raw bytes
// so that the object is exactly that size (a member of XXH3_state_t's 64-byte alignment would
// pad it to 640).
struct StreamState {
  static constexpr uint64_t kIdle = 0x5858483373746174ull;  // "XXH3stat"
  static constexpr uint64_t kBusy = 0x5858483362757379ull;  // "XXH3busy"
  static constexpr size_t kAlignment = 64;

  alignas(8) unsigned char hash[576];
  uint64_t tag;

  XXH3_state_t* xxh() { return reinterpret_cast<XXH3_state_t*>(hash); }
  const XXH3_state_t* xxh() const { return reinterpret_cast<const XXH3_state_t*>(hash); }

  bool busy() const { return tag == kBusy; }
  // JavaScript thread only.
  void markBusy() { tag = kBusy; }
  void markIdle() { tag = kIdle; }

  // Pool thread (while busy) or JavaScript thread (while idle).
  void update(const void* data, size_t length) {
    if (length != 0) xxh::update(xxh(), data, length);
  }
};

static_assert(sizeof(XXH3_state_t) == 576, "xxHash state layout changed");
static_assert(alignof(XXH3_state_t) <= StreamState::kAlignment);
static_assert(offsetof(StreamState, tag) == 576 && sizeof(StreamState) == 584);

// A new idle state reset to `seed`, 64-byte aligned (release it with std::free), or null when
// memory is short.
inline StreamState* newStreamState(uint64_t seed) {
  void* memory = nullptr;
  if (posix_memalign(&memory, StreamState::kAlignment, sizeof(StreamState)) != 0) return nullptr;
  auto* state = static_cast<StreamState*>(memory);
  state->markIdle();
  xxh::reset(state->xxh(), seed);
  return state;
}

// Seed from the two unsigned 32-bit JavaScript numbers.
inline uint64_t streamSeed(uint32_t low, uint32_t high) {
  return (uint64_t{high} << 32) | low;
}

}  // namespace tarvik
