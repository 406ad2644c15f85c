// The cache file and its in-memory image. A file is an 80-byte header, the uncompressed payload,
// and a body (raw, or one LZ4 block); an image is the same with the body decompressed.
//
//   header | E u32 ends, T bytes | C entries (48 B) | V u32 ends | C u32 path ends | W | U
//   0        80                    F = 80 + 4E + T                        H = 52C + 4V + W + U
//
// Everything here is plain code over bytes and descriptors, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cache/state.h"

namespace tarvik {

namespace format {
constexpr size_t kHeaderSize = 80;  // exported as cacheAbiHeaderSize
constexpr size_t kEntrySize = 48;
constexpr uint32_t kMaxCount = 1048576;       // entries, and items of each payload
constexpr uint32_t kMaxBytes = 134217728;     // path bytes, and bytes of each payload
constexpr uint64_t kMaxFileSize = 536870912;  // also the largest body a writer stores
constexpr uint64_t kMaxStoredPath = 4095;

// Header fields (byte offsets).
constexpr size_t kMagic = 0;  // "TVK" then the storage flag: 0 = LZ4 body, 1 = raw body
constexpr size_t kVersion = 4;
constexpr size_t kEntryCount = 8;
constexpr size_t kCompressedCount = 12;
constexpr size_t kFingerprint = 16;  // 16 bytes
constexpr size_t kUserHeader = 32;   // 32 bytes
constexpr size_t kPathBytes = 64;
constexpr size_t kCompressedBytes = 68;
constexpr size_t kUncompressedCount = 72;
constexpr size_t kUncompressedBytes = 76;

// Entry fields (byte offsets); digests are stored low half first, the reverse of a Digest128.
constexpr size_t kEntryInode = 0;  // bits 0-60 st_ino, bits 61-63 marks (memory only)
constexpr size_t kEntryMtime = 8;
constexpr size_t kEntryCtime = 16;
constexpr size_t kEntrySize64 = 24;
constexpr size_t kEntryDigestLow = 32;
constexpr size_t kEntryDigestHigh = 40;

constexpr uint64_t kInodeMask = (uint64_t{1} << 61) - 1;
constexpr uint64_t kMarkMask = ~kInodeMask;
constexpr uint64_t kMarkPending = uint64_t{1} << 63;
constexpr uint64_t kMarkCurrent = uint64_t{1} << 62;
constexpr uint64_t kMarkStale = kMarkPending | kMarkCurrent;
constexpr uint64_t kMarkModified = uint64_t{1} << 61;  // set only by the refresh before a write

// XXH3-128 of empty input as stored in an entry: {low64, high64}.
constexpr uint64_t kEmptyDigestLow = 0x6001c324468d497fULL;
constexpr uint64_t kEmptyDigestHigh = 0x99aa06d3014798d8ULL;
}  // namespace format

// The six counts of a header and the offsets they imply. 64-bit arithmetic throughout.
struct CacheCounts {
  uint32_t entries = 0;            // C
  uint32_t compressedCount = 0;    // V
  uint32_t pathBytes = 0;          // W
  uint32_t compressedBytes = 0;    // U
  uint32_t uncompressedCount = 0;  // E
  uint32_t uncompressedBytes = 0;  // T

  static CacheCounts of(const uint8_t* header);
  // Every count within the format's limits.
  bool withinLimits() const;
  uint64_t bodyOffset() const { return 80 + 4 * uint64_t{uncompressedCount} + uncompressedBytes; }
  uint64_t bodySize() const {
    return 52 * uint64_t{entries} + 4 * uint64_t{compressedCount} + pathBytes + compressedBytes;
  }
};

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using ImageBytes = std::unique_ptr<uint8_t, FreeBytes>;  // malloc'ed; handed to JS as external

struct CacheImage {
  ImageBytes bytes;
  size_t length = 0;
};

}  // namespace tarvik
