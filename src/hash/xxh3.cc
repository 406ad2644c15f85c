#include "hash/xxh3.h"

namespace tarvik::xxh {
namespace {

const Kernels* choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &avx2Kernels : &sse2Kernels;
#elif defined(__aarch64__)
  return &neonKernels;
#endif
}

}  // namespace

const Kernels* active = choose();

void reset(XXH3_state_t* state, uint64_t seed) {
  // A seeded reset derives the secret from the seed only when the state's seed field differs
  // (or an external secret is set); on fresh or reused memory that field is whatever was there
  // before, and a stale match would leave a garbage secret in place. Clearing it makes every
  // reset derive the secret, which costs a few nanoseconds.
  XXH3_INITSTATE(state);
  if (seed == 0) {
    XXH3_128bits_reset(state);
  } else {
    XXH3_128bits_reset_withSeed(state, seed);
  }
}

}  // namespace tarvik::xxh
