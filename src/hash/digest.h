// One-shot XXH3-128 digests written as Digest128 into a caller's buffer, and the range rules
// shared by every function that writes a digest at a caller-given offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hash/xxh3.h"

namespace tarvik::hash {

constexpr size_t kDigestSize = 16;

// True when the 16 digest bytes fit into `outLength` bytes at `outOffset`. Written so that no
// subtraction can wrap: an offset past the end fails before the remainder is computed.
inline bool digestFits(size_t outLength, uint32_t outOffset) {
  return outOffset <= outLength && outLength - outOffset >= kDigestSize;
}

// True when `length` bytes at `offset` lie inside `size` bytes, without computing the sum.
inline bool rangeFits(size_t size, uint32_t offset, uint32_t length) {
  return length <= size && offset <= size - length;
}

// XXH3-128 of the bytes, stored as Digest128 at `out`.
void digestTo(const void* data, size_t length, uint8_t* out);

// The 32 lowercase hex digits of a Digest128, as xxh128sum prints it.
inline void toHex(const uint8_t* digest, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kDigestSize; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
}

// "<name>: outOffset + 16 exceeds output buffer size", for the failed output check of `name`.
struct OutputRangeMessage {
  char text[128];
  explicit OutputRangeMessage(const char* name) {
    snprintf(text, sizeof text, "%s: outOffset + 16 exceeds output buffer size", name);
  }
};

}  // namespace tarvik::hash
