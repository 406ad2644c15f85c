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

XXH128_hash_t kernelHash(const void* data, size_t length) {
  return XXH3_128bits(data, length);
}
XXH_errorcode kernelUpdate(XXH3_state_t* state, const void* data, size_t length) {
  return XXH3_128bits_update(state, data, length);
}
XXH128_hash_t kernelDigest(const XXH3_state_t* state) {
  return XXH3_128bits_digest(state);
}

}  // namespace

extern const Kernels TARVIK_CONCAT(TARVIK_XXH_VARIANT, Kernels) = {
    TARVIK_STR(TARVIK_XXH_VARIANT), &kernelHash, &kernelUpdate, &kernelDigest};

}  // namespace tarvik::xxh
