// XXH3-128 as the add-on computes it: default secret, seed 0 unless a stream asks otherwise.
// The vector kernels are compiled per instruction set; one is chosen once at load.
#pragma once

// xxHash is compiled inline into every user. XXH_INLINE_ALL also renames its types
// (XXH3_state_t becomes XXH_INLINE_XXH3_state_s), so every translation unit that includes this
// header must see it defined, or the functions below would not link across them.
#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstddef>
#include <cstdint>

namespace tarvik::xxh {

struct Kernels {
  const char* name;
  XXH128_hash_t (*hash)(const void* data, size_t length);
  XXH_errorcode (*update)(XXH3_state_t* state, const void* data, size_t length);
  XXH128_hash_t (*digest)(const XXH3_state_t* state);
};

// x86-64 only.
extern const Kernels sse2Kernels;
extern const Kernels avx2Kernels;
// arm64 only.
extern const Kernels neonKernels;

// The kernels for this processor: AVX2 where the processor and OS support it; NEON on arm64.
extern const Kernels* active;

inline XXH128_hash_t hash128(const void* data, size_t length) {
  return active->hash(data, length);
}
inline void update(XXH3_state_t* state, const void* data, size_t length) {
  active->update(state, data, length);
}
inline XXH128_hash_t digest(const XXH3_state_t* state) {
  return active->digest(state);
}
// Starts `state` over with `seed`. Valid on uninitialised memory; every state goes through here.
void reset(XXH3_state_t* state, uint64_t seed = 0);

// Digest128: high64 then low64, each big-endian (xxHash's canonical form).
inline void storeDigest128(XXH128_hash_t h, uint8_t* out) {
  uint64_t hi = __builtin_bswap64(h.high64);
  uint64_t lo = __builtin_bswap64(h.low64);
  __builtin_memcpy(out, &hi, 8);
  __builtin_memcpy(out + 8, &lo, 8);
}

}  // namespace tarvik::xxh
