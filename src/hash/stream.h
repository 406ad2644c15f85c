// The streaming XXH3-128 state that JavaScript holds as an external (XxHash128Stream), and its
// idle/busy tag.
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

// The JavaScript side: only binding code (compiled with Node-API) sees this part.
#ifdef NAPI_VERSION
#include <node_api.h>

namespace tarvik::stream {

// The stream functions' messages, shared with the file-ingestion exports.
inline constexpr const char* kInvalidMessage =
    "Invalid stream state: expected object from streamAllocState()";
inline constexpr const char* kBusyMessage =
    "XxHash128Stream: cannot use state while an async operation is pending \xe2\x80\x94 await "
    "it first";

// The state behind `value` when it is an external made by streamAllocState (recognised by its
// Node-API type tag, so foreign externals are never read), else null. Throws nothing.
StreamState* peek(napi_env env, napi_value value);

// The common validation of every stream function taking a state: throws the TypeError for a
// non-state and, unless `allowBusy`, the busy Error; returns null after throwing.
StreamState* fromValue(napi_env env, napi_value value, bool allowBusy = false);

// Holds a state busy for a background task: validates it (throwing as fromValue does, and then
// holding nothing), marks it busy and keeps a reference to its external so it cannot be
// collected. release() marks it idle again; call it in OnOK/OnError before settling. The
// destructor releases too, so a task dropped unstarted (an argument conversion threw after
// the state was taken) never leaves it busy. JavaScript thread only.
class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() { reset(); }

  // False (with the exception thrown) when `value` is not an idle state.
  bool acquire(napi_env env, napi_value value);
  void release() {
    if (held_) state_->markIdle();
    held_ = false;
  }
  // Releases and drops the reference.
  void reset();

  StreamState* state() const { return state_; }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  StreamState* state_ = nullptr;
  bool held_ = false;
};

}  // namespace tarvik::stream
#endif
