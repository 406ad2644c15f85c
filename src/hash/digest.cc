#define XXH_INLINE_ALL
#include "hash/digest.h"

namespace tarvik::hash {

void digestTo(const void* data, size_t length, uint8_t* out) {
  // Up to 240 bytes XXH3 runs scalar code that is the same in every kernel variant, so short
  // inputs are hashed right here: where the call costs more than the hash, the kernel
  // dispatch would be a noticeable share.
  XXH128_hash_t h =
      length <= XXH3_MIDSIZE_MAX ? XXH3_128bits(data, length) : xxh::hash128(data, length);
  xxh::storeDigest128(h, out);
}

}  // namespace tarvik::hash
