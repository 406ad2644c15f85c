// Compiled once per instruction set (TARVIK_XXH_VARIANT names it); xxHash picks its vector
// code from the target flags of this translation unit.
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "hash/xxh3.h"

#define TARVIK_CONCAT2(a, b) a##b
#define TARVIK_CONCAT(a, b) TARVIK_CONCAT2(a, b)
#define TARVIK_STR2(a) #a
#define TARVIK_STR(a) TARVIK_STR2(a)

namespace tarvik::xxh {
namespace {

#ifndef TARVIK_XXH_FAR_PREFETCH

XXH128_hash_t kernelHash(const void* data, size_t length) {
  return XXH3_128bits(data, length);
}
XXH_errorcode kernelUpdate(XXH3_state_t* state, const void* data, size_t length) {
  return XXH3_128bits_update(state, data, length);
}

#else

// For inputs that come from memory rather than the caches. xxHash prefetches a few hundred
// bytes ahead, which the hardware prefetcher covers anyway; what a stream of 4 KiB pages lacks
// is a request that reaches into the next pages early, so that their translation and first
// lines are under way before the loop gets there. One more prefetch per 64-byte stripe,
// TARVIK_XXH_FAR_PREFETCH bytes ahead, took XXH3 from 26-30 GB/s to 34-45 GB/s at 64 MiB on
// AMD family 26, past a plain read loop's 34-37 GB/s. It changes no byte that is hashed: the
// stripes, the secret and the scrambling are xxHash's own, so digests stay identical.
XXH_FORCE_INLINE void accumulateFar(void* XXH_RESTRICT acc, const void* XXH_RESTRICT input,
                                    const void* XXH_RESTRICT secret) {
  __builtin_prefetch(static_cast<const char*>(input) + TARVIK_XXH_FAR_PREFETCH, 0, 3);
  XXH3_accumulate_512(acc, input, secret);
}

// GCC 12 leaves the long loop below with the upper halves of the YMM registers in use (it
// omits the vzeroupper before the loop's local, scalar callees and so at the return as well).
// Every SSE instruction after that, in V8's code as in ours, then waits on those halves: the
// SSE2 kernel ran at 4.5 GB/s instead of 30 after one call. Clear them on the way out.
inline void leaveVectorState() {
#if defined(__AVX__)
  _mm256_zeroupper();
#endif
}

XXH128_hash_t kernelHash(const void* data, size_t length) {
  // The short and mid-size paths never reach the stripe loop.
  if (length <= XXH3_MIDSIZE_MAX) return XXH3_128bits(data, length);
  XXH128_hash_t h = XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof XXH3_kSecret,
                                                accumulateFar, XXH3_scrambleAcc);
  leaveVectorState();
  return h;
}
XXH_errorcode kernelUpdate(XXH3_state_t* state, const void* data, size_t length) {
  XXH_errorcode e =
      XXH3_update(state, static_cast<const xxh_u8*>(data), length, accumulateFar, XXH3_scrambleAcc);
  leaveVectorState();
  return e;
}

#endif

XXH128_hash_t kernelDigest(const XXH3_state_t* state) {
  return XXH3_128bits_digest(state);
}

}  // namespace

extern const Kernels TARVIK_CONCAT(TARVIK_XXH_VARIANT, Kernels) = {
    TARVIK_STR(TARVIK_XXH_VARIANT), &kernelHash, &kernelUpdate, &kernelDigest};

}  // namespace tarvik::xxh
