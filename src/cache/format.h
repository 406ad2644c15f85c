// The cache file and its in-memory image. A file is an 80-byte header, the uncompressed payload,
// a body (raw, or one LZ4 block), the length of the per-file values at the body's end, and a
// 16-byte checksum of everything before it; an image is the header, the uncompressed payload
// and the body decompressed, values aside.
//
//   header | E u32 ends, T bytes | C entries (48 B) | V u32 ends | C u32 path ends | W | U
//   0        80                    F = 80 + 4E + T                        H = 52C + 4V + W + U
//   then in the file's body, when there are values: C u32 ends, X value bytes (4C + X = L)
//   and after the body: u32 L, the checksum
//
// A file is believed only when its checksum matches: power loss, a disk fault or a damaged
// copy from an artefact store would otherwise hand out altered digests or payloads as valid.
//
// Everything here is plain code over bytes and descriptors, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/free.h"
#include "cache/state.h"

namespace tarvik {

namespace format {
constexpr size_t kHeaderSize = 80;  // exported as cacheAbiHeaderSize
constexpr size_t kEntrySize = 48;
constexpr uint32_t kMaxCount = 1048576;       // entries, and items of each payload
constexpr uint32_t kMaxBytes = 134217728;     // path bytes, and bytes of each payload
constexpr uint64_t kMaxFileSize = 536870912;  // also the largest body a writer stores
constexpr uint64_t kMaxStoredPath = 4095;
// An LZ4 block decodes to at most this many bytes per stored byte: each byte of a match length
// extension adds 255 output bytes, everything else less.
constexpr uint64_t kMaxLz4Expansion = 255;

// Header fields (byte offsets).
constexpr size_t kMagic = 0;  // "TVK" then the storage flag (below)
constexpr size_t kVersion = 4;
constexpr size_t kEntryCount = 8;
constexpr size_t kCompressedCount = 12;
constexpr size_t kFingerprint = 16;  // 16 bytes
constexpr size_t kUserHeader = 32;   // 32 bytes
constexpr size_t kPathBytes = 64;
constexpr size_t kCompressedBytes = 68;
constexpr size_t kUncompressedCount = 72;
constexpr size_t kUncompressedBytes = 76;

// The storage flag. In an image it says only how the body was stored (0 LZ4, 1 raw). In a file
// it also names the revision of the format: the first revision (0 and 1) had no checksum, so
// nothing can tell whether such a file is what a writer stored, and it is read as no cache; the
// current one (2 and 3) ends in the checksum. A reader of the first revision refuses a flag
// above 1 as not a cache, so it starts afresh instead of misreading a newer file.
constexpr uint8_t kImageLz4 = 0;
constexpr uint8_t kImageRaw = 1;
constexpr uint8_t kFileLz4 = 2;
constexpr uint8_t kFileRaw = 3;
// XXH3-128 (seed 0) of every byte of the file before it, stored {low64, high64}.
constexpr size_t kChecksumSize = 16;
// What follows the stored body: the u32 length of the value region, then the checksum.
constexpr size_t kTrailerSize = 4 + kChecksumSize;
// A value region: one u32 end offset per entry, then at most this many value bytes.
constexpr uint64_t kMaxValueBytes = kMaxBytes;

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
// Set by the refresh before a write, and by an open that reports changes (cache/open_task.h).
constexpr uint64_t kMarkModified = uint64_t{1} << 61;

// An entry stored so that no open can confirm it ("unvouched"): no file has this size (st_size
// is signed), so every open finds the stat changed, and no content hashes to this digest, so
// no later hash confirms it either. A write stores a file so when what it found may not be
// what the caller built from: content newer than the build, a way to it that changed, or a
// file gone since the build may have read it (then with zero stamps, so the next open reports
// it removed, or changed when something is there again). See isUnvouched below.
constexpr uint64_t kUnvouchedSize = ~uint64_t{0};
constexpr uint64_t kUnvouchedDigestLow = ~uint64_t{0};
constexpr uint64_t kUnvouchedDigestHigh = ~uint64_t{0};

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

using ImageBytes = MallocPtr<uint8_t>;  // malloc'ed; handed to JS as external

struct CacheImage {
  ImageBytes bytes;
  size_t length = 0;
  explicit operator bool() const { return bytes != nullptr; }
};

// One 48-byte CacheEntry inside an image; the bytes may sit at any alignment.
class EntryRef {
 public:
  explicit EntryRef(uint8_t* p) : p_(p) {}

  uint64_t word0() const { return loadU64(p_ + format::kEntryInode); }
  uint64_t inode() const { return word0() & format::kInodeMask; }
  // Bits 63 and 62: none, Pending, Current or Stale.
  uint64_t mark() const { return word0() & format::kMarkStale; }
  void addMarks(uint64_t marks) { storeU64(p_ + format::kEntryInode, word0() | marks); }
  void setWord0(uint64_t w) { storeU64(p_ + format::kEntryInode, w); }

  uint64_t mtimeNs() const { return loadU64(p_ + format::kEntryMtime); }
  uint64_t ctimeNs() const { return loadU64(p_ + format::kEntryCtime); }
  uint64_t size() const { return loadU64(p_ + format::kEntrySize64); }
  void setCtimeNs(uint64_t v) { storeU64(p_ + format::kEntryCtime, v); }

  uint64_t digestLow() const { return loadU64(p_ + format::kEntryDigestLow); }
  uint64_t digestHigh() const { return loadU64(p_ + format::kEntryDigestHigh); }
  void setDigest(uint64_t low, uint64_t high) {
    storeU64(p_ + format::kEntryDigestLow, low);
    storeU64(p_ + format::kEntryDigestHigh, high);
  }

  // 48 zero bytes but for the first word.
  void clear(uint64_t word0 = 0) {
    std::memset(p_, 0, format::kEntrySize);
    setWord0(word0);
  }

  uint8_t* bytes() const { return p_; }

 private:
  uint8_t* p_;
};

// Every stat field zero (marks aside): the entry records no file (recorded absent, or gone).
inline bool recordsNoFile(const EntryRef& e) {
  return e.inode() == 0 && e.mtimeNs() == 0 && e.ctimeNs() == 0 && e.size() == 0;
}

// The one test for an entry stored unvouched: its digest. An open that finds such an entry
// changed stores the file's new stat fields beside it but keeps the digest (the size always
// differs, so nothing is hashed), and clears the whole entry when the file is gone, so the
// digest tells it in a stored image and in one an open hands out alike. The refresh
// (cache/refresh.cc) is its writer; the fields of a read whose fstat failed take its size
// (cache/entry_engine.cc statAfterRead), so that they match no stat. Its readers:
// - the open (cache/open_task.cc), which checks such an entry whatever the hints say;
// - the open's stat comparisons, which read it without naming it: the validation
//   (CacheOpenWork::validateEntry) and the early stats (CacheOpenWork::takeFromEarly) take an
//   entry whose stored stat equals the file's as unchanged, which never holds for one stored
//   unvouched only because no file has kUnvouchedSize;
// - the answer to the cache class (cache/answer.cc): entryKind reports it StoredAsChanged and
//   entryRecord hands out no record for it, so that get() gives no digest of it.
inline bool isUnvouched(const EntryRef& e) {
  return e.digestLow() == format::kUnvouchedDigestLow &&
         e.digestHigh() == format::kUnvouchedDigestHigh;
}
// Stores an entry unvouched with the given stat fields (zero for a file that is gone); the
// first word becomes the inode alone.
inline void storeUnvouched(EntryRef e, uint64_t inode, uint64_t mtimeNs, uint64_t ctimeNs) {
  uint8_t* p = e.bytes();
  storeU64(p + format::kEntryInode, inode & format::kInodeMask);
  storeU64(p + format::kEntryMtime, mtimeNs);
  storeU64(p + format::kEntryCtime, ctimeNs);
  storeU64(p + format::kEntrySize64, format::kUnvouchedSize);
  e.setDigest(format::kUnvouchedDigestLow, format::kUnvouchedDigestHigh);
}

// Where the entries and the paths of an image are. Built from a header whose counts passed
// withinLimits() on an image at least bodyOffset() + bodySize() long.
struct ImageView {
  uint8_t* entries = nullptr;
  const uint8_t* pathEnds = nullptr;
  const uint8_t* pathData = nullptr;
  uint64_t pathBytes = 0;  // W
  uint32_t count = 0;      // C

  static ImageView of(uint8_t* image);

  EntryRef entry(size_t i) const { return EntryRef(entries + i * format::kEntrySize); }
  uint32_t pathEnd(size_t i) const { return loadU32(pathEnds + 4 * i); }
  // Path i as [*data, *data + *length); false when its end offsets are out of order or beyond
  // W, which makes the path data inconsistent.
  bool path(size_t i, const uint8_t** data, size_t* length) const {
    uint32_t s = i == 0 ? 0 : pathEnd(i - 1);
    uint32_t e = pathEnd(i);
    if (e < s || e > pathBytes) return false;
    *data = pathData + s;
    *length = e - s;
    return true;
  }
};

// Reading a stored cache file through its locked descriptor (positioned reads only, so the
// descriptor's offset is never used). `image` is set only when every check passed; the other
// fields say how far the reader got.
struct CacheFileRead {
  CacheImage image;
  // The entries' values, when the file has any: this many bytes right after the image's
  // length, in the same buffer (valueRegionValid holds for them).
  uint64_t valueBytes = 0;
  StatHash statHash;         // zero when fstat failed or the size is out of range
  bool headerValid = false;  // the header passed its checks: `version` is the file's
  uint32_t version = 0;
};
void readCacheFile(int fd, CacheFileRead* out);

// The checksum that ends a cache file: XXH3-128 (seed 0) of every byte before it (the header
// as stored, its flag byte the file's; the uncompressed payload; the body as stored,
// compressed or raw; the value region's length). Stored {low64, high64}, little-endian.
struct FileChecksum {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const FileChecksum&) const = default;
};
struct ByteRange {
  const uint8_t* data;
  size_t length;
};
// The checksum of the pieces one after another.
FileChecksum fileChecksum(std::initializer_list<ByteRange> pieces);
FileChecksum checksumAt(const uint8_t* bytes);
void storeChecksum(const FileChecksum& sum, uint8_t* out);

// A value region of `length` bytes for `count` entries: none at all (length 0), or `count` u32
// end offsets in ascending order, the last of which is the number of value bytes after them.
bool valueRegionValid(const uint8_t* region, uint64_t length, uint32_t count);

// The path rules. A relative path is safe when it is neither absolute (either separator) nor a
// drive path, and no segment of it is "..". The empty path is not judged here.
bool pathIsSafe(const uint8_t* path, size_t length);

// The stored path list of an image: no NUL in the path bytes, end offsets in order and within
// W, no empty path, every path safe.
bool storedPathsValid(const ImageView& view);

// A zero-filled image for `count` paths of an EncodedPathList that holds exactly that many
// (each NUL-terminated, nothing after the last), with payload regions of the given sizes
// reserved. Empty paths are kept; any other unsafe path, a wrong count, or a list beyond the
// format's limits gives an empty image. count 0 gives the header and uncompressed payload
// region alone.
CacheImage buildFreshImage(const uint8_t* list, size_t listBytes, uint32_t count,
                           uint32_t compressedCount, uint32_t compressedBytes,
                           uint32_t uncompressedCount, uint32_t uncompressedBytes);

// Whether an EncodedPathList of `count` paths (`listBytes` long) names exactly the image's
// paths, in the image's order.
bool listNamesImagePaths(const uint8_t* list, uint64_t listBytes, uint32_t count,
                         const ImageView& view);

// Writes magic "TVK" and storage flag 0 into an image header.
void setImageMagic(uint8_t* header);

}  // namespace tarvik
