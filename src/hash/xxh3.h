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
extern const Kernels avx512Kernels;
// AVX2 that also prefetches far ahead, for inputs that come from memory (xxh3_kernel.cc).
extern const Kernels avx2farKernels;
// arm64 only.
extern const Kernels neonKernels;

// Every variant of this processor, the fastest on inputs that fit in the caches first.
#if defined(__aarch64__)
constexpr size_t kKernelCount = 1;
#else
constexpr size_t kKernelCount = 4;
#endif
extern const Kernels* const allKernels[kKernelCount];

// Whether this processor and its OS can run `k` (for AVX-512 and AVX2, the OS must save the
// wider registers too).
bool supported(const Kernels& k);

// The kernels for this processor: the first of allKernels it supports. Set once at load.
extern const Kernels* active;

// From this many bytes on, one input no longer fits in the caches and XXH3 waits for memory.
// There AVX-512 gains nothing, and on AMD family 26 it loses a third to AVX2 when the input
// does not start on a 64-byte line (every 64-byte load then spans two lines; 16 bytes past
// one is where large Buffers begin): 18-20 GB/s against 28-31 GB/s at 64 MiB, even at 16 MiB,
// while at 12 MiB AVX-512 is still 25% ahead. What does help there is a prefetch far ahead:
// AVX2 with one reaches 34-45 GB/s at 64 MiB, on a line or off it. Such inputs take
// `activeLong`.
constexpr size_t kLongInput = size_t{16} << 20;
// The far-prefetching AVX2 where AVX2 is supported, else `active`. Set once at load.
extern const Kernels* activeLong;

inline const Kernels* kernelsFor(size_t length) {
  return length < kLongInput ? active : activeLong;
}
inline XXH128_hash_t hash128(const void* data, size_t length) {
  return kernelsFor(length)->hash(data, length);
}
// Every variant keeps the state in the same form, so one state may see several of them.
inline void update(XXH3_state_t* state, const void* data, size_t length) {
  kernelsFor(length)->update(state, data, length);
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
