#include "hash/xxh3.h"

namespace tarvik::xxh {

#if defined(__x86_64__)
const Kernels* const allKernels[kKernelCount] = {&avx512Kernels, &avx2Kernels, &avx2farKernels,
                                                 &sse2Kernels};

bool supported(const Kernels& k) {
  // The runtime's probe also asks XGETBV whether the OS saves the YMM and ZMM state.
  __builtin_cpu_init();
  if (&k == &avx512Kernels) return __builtin_cpu_supports("avx512f");
  if (&k == &avx2Kernels || &k == &avx2farKernels) return __builtin_cpu_supports("avx2");
  return true;  // SSE2 is part of x86-64
}
#elif defined(__aarch64__)
const Kernels* const allKernels[kKernelCount] = {&neonKernels};

bool supported(const Kernels&) {
  return true;  // NEON is part of arm64
}
#endif

namespace {

const Kernels* choose() {
  for (const Kernels* k : allKernels) {
    if (supported(*k)) return k;
  }
  return allKernels[kKernelCount - 1];
}

}  // namespace

const Kernels* active = choose();
#if defined(__x86_64__)
const Kernels* activeLong = supported(avx2farKernels) ? &avx2farKernels : active;
#else
const Kernels* activeLong = active;
#endif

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
