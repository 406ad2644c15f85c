// The streaming XXH3-128 state that JavaScript holds (XxHash128Stream), and its idle/busy tag.
// The JavaScript side (the buffer and its checks) is node/hash/stream_binding.h.
//
// Ownership and threads: the state lives inside an ArrayBuffer that JavaScript owns, so the
// collector sees its size and frees it as it frees any buffer; the add-on works on those bytes
// in place, on the JavaScript thread only. A background ingestion never touches them from a
// pool thread: it hashes into a copy of its own and writes the result back on the JavaScript
// thread when it settles. The tag keeps every synchronous stream function away meanwhile.
//
// Because JavaScript can write those bytes (tarvik/native hands the buffer out), nothing in
// them is trusted: the one pointer xxHash keeps in a state is always null here (the secret is
// kept inside the state), and every field that bounds a read or a write is checked before
// each use, so a damaged state is refused instead of read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hash/xxh3.h"

namespace tarvik {

// 584 bytes at a 64-byte boundary: the xxHash state, then the tag word. Kept as raw bytes so
// that the object is exactly that size (a member of XXH3_state_t's 64-byte alignment would pad
// it to 640).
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

  // Starts over with `seed`. For seed 0 xxHash points the state at its default secret; the
  // secret is copied into the state instead, so that the bytes hold no address (JavaScript can
  // read them) and a pointer found in them is always a forgery. The digests are the same: the
  // default secret is used either way, and seed 0 leaves the seeded paths unused.
  void reset(uint64_t seed) {
    XXH3_state_t* s = xxh();
    xxh::reset(s, seed);
    if (s->extSecret != nullptr) {
      std::memcpy(s->customSecret, s->extSecret, sizeof s->customSecret);
      s->extSecret = nullptr;
    }
  }

  // Whether the fields xxHash relies on to stay inside the state and its secret hold what a
  // reset and any sequence of updates leave there: no external secret, at most a full internal
  // buffer, the default secret's size, and a stripe count inside its block.
  bool wellFormed() const {
    const XXH3_state_t* s = xxh();
    constexpr size_t kSecretLimit = XXH3_SECRET_DEFAULT_SIZE - XXH_STRIPE_LEN;
    return (tag == kIdle || tag == kBusy) && s->extSecret == nullptr &&
           s->bufferedSize <= XXH3_INTERNALBUFFER_SIZE && s->secretLimit == kSecretLimit &&
           s->nbStripesPerBlock == kSecretLimit / XXH_SECRET_CONSUME_RATE &&
           s->nbStripesSoFar < s->nbStripesPerBlock;
  }

  // JavaScript thread (idle), or the owner of a private copy.
  void update(const void* data, size_t length) {
    if (length != 0) xxh::update(xxh(), data, length);
  }
};

static_assert(sizeof(XXH3_state_t) == 576, "xxHash state layout changed");
static_assert(alignof(XXH3_state_t) <= StreamState::kAlignment);
static_assert(offsetof(StreamState, tag) == 576 && sizeof(StreamState) == 584);

// The size of the memory a state is placed in: room for the state at a 64-byte boundary
// wherever the memory starts (an ArrayBuffer's bytes are only 16-byte aligned).
constexpr size_t kStreamStateBytes = sizeof(StreamState) + StreamState::kAlignment;

// Where the state lies in `length` bytes at `data`: its first 64-byte boundary, which stays put
// as long as the memory does. Null when the state does not fit there.
inline StreamState* placeStreamState(void* data, size_t length) {
  if (data == nullptr) return nullptr;
  size_t lead =
      (StreamState::kAlignment - reinterpret_cast<uintptr_t>(data) % StreamState::kAlignment) %
      StreamState::kAlignment;
  if (length < lead || length - lead < sizeof(StreamState)) return nullptr;
  return reinterpret_cast<StreamState*>(static_cast<unsigned char*>(data) + lead);
}

// A new idle state reset to `seed` in `length` bytes at `data`; null when it does not fit.
inline StreamState* initStreamState(void* data, size_t length, uint64_t seed) {
  StreamState* state = placeStreamState(data, length);
  if (state == nullptr) return nullptr;
  state->markIdle();
  state->reset(seed);
  return state;
}

// Seed from the two unsigned 32-bit JavaScript numbers.
inline uint64_t streamSeed(uint32_t low, uint32_t high) {
  return (uint64_t{high} << 32) | low;
}

}  // namespace tarvik
