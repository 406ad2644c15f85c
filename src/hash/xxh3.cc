#include "hash/xxh3.h"

namespace tarvik::xxh {
namespace {

const Kernels* choose() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &avx2Kernels : &sse2Kernels;
}

}  // namespace

const Kernels* active = choose();

void reset(XXH3_state_t* state, uint64_t seed) {
  if (seed == 0) {
    XXH3_128bits_reset(state);
  } else {
    XXH3_128bits_reset_withSeed(state, seed);
  }
}

}  // namespace tarvik::xxh
