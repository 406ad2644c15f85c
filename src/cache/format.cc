// Reading stored cache files into images, and fresh images for a path list. A cache file comes
// from disk and may have been written by anything: every size is checked against the file
// before it is trusted, and nothing is allocated for what the file cannot hold.
#include "cache/format.h"

#include <cerrno>
#include <cstring>

#include "fs/fd.h"
#include "hash/xxh3.h"
#include "lz4/lz4.h"
#include "os/os.h"

namespace tarvik {
namespace {

constexpr uint64_t kReadPiece = 524288;
constexpr uint64_t kMinFileSize = format::kHeaderSize + format::kTrailerSize;

// pread of exactly `length` bytes at `offset`, in pieces; false on an error or an early end.
// With `sum`, each piece is added to it as soon as it is read, while it is still in the caches:
// a second pass over a large file would wait for memory.
bool readAt(int fd, uint8_t* dst, uint64_t length, uint64_t offset, XXH3_state_t* sum = nullptr) {
  while (length > 0) {
    size_t piece = static_cast<size_t>(length < kReadPiece ? length : kReadPiece);
    ssize_t got = retryEintr([&] { return os::pread(fd, dst, piece, static_cast<off_t>(offset)); });
    if (got <= 0) return false;
    if (sum != nullptr) xxh::update(sum, dst, static_cast<size_t>(got));
    dst += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

CacheCounts CacheCounts::of(const uint8_t* header) {
  CacheCounts c;
  c.entries = loadU32(header + format::kEntryCount);
  c.compressedCount = loadU32(header + format::kCompressedCount);
  c.pathBytes = loadU32(header + format::kPathBytes);
  c.compressedBytes = loadU32(header + format::kCompressedBytes);
  c.uncompressedCount = loadU32(header + format::kUncompressedCount);
  c.uncompressedBytes = loadU32(header + format::kUncompressedBytes);
  return c;
}

bool CacheCounts::withinLimits() const {
  return entries <= format::kMaxCount && pathBytes <= format::kMaxBytes &&
         compressedCount <= format::kMaxCount && compressedBytes <= format::kMaxBytes &&
         uncompressedCount <= format::kMaxCount && uncompressedBytes <= format::kMaxBytes;
}

ImageView ImageView::of(uint8_t* image) {
  CacheCounts c = CacheCounts::of(image);
  ImageView v;
  v.count = c.entries;
  v.pathBytes = c.pathBytes;
  v.entries = image + c.bodyOffset();
  v.pathEnds =
      v.entries + format::kEntrySize * uint64_t{c.entries} + 4 * uint64_t{c.compressedCount};
  v.pathData = v.pathEnds + 4 * uint64_t{c.entries};
  return v;
}

void setImageMagic(uint8_t* header) {
  std::memcpy(header + format::kMagic, "TVK", 3);
  header[format::kMagic + 3] = 0;
}

void readCacheFile(int fd, CacheFileRead* out) {
  *out = CacheFileRead();
  os::FileStat st;
  if (retryEintr([&] { return os::fstat(fd, &st); }) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (st.st_size < 0 || size < kMinFileSize || size > format::kMaxFileSize) return;
  out->statHash = statHashOf(st);

  uint8_t header[format::kHeaderSize];
  if (!readAt(fd, header, sizeof header, 0)) return;
  const uint8_t flag = header[format::kMagic + 3];
  if (std::memcmp(header + format::kMagic, "TVK", 3) != 0 ||
      (flag != format::kFileLz4 && flag != format::kFileRaw)) {
    return;
  }
  const bool raw = flag == format::kFileRaw;
  CacheCounts c = CacheCounts::of(header);
  if (!c.withinLimits()) return;
  const uint64_t f = c.bodyOffset();
  if (size < f + format::kTrailerSize) return;
  const uint64_t stored = size - format::kTrailerSize - f;
  uint8_t trailer[format::kTrailerSize];
  if (!readAt(fd, trailer, sizeof trailer, f + stored)) return;
  const uint64_t values = loadU32(trailer);
  if (values > 4 * uint64_t{c.entries} + format::kMaxValueBytes) return;
  // The body as stored holds the values after what the image takes.
  const uint64_t h = c.bodySize();
  const uint64_t decoded = h + values;
  if (stored == 0 && decoded != 0) return;
  // Nothing to decode is stored as nothing: no writer makes a block that decodes to no bytes.
  if (decoded == 0 && stored != 0) return;
  if (raw && stored != decoded) return;
  // An LZ4 block cannot decode to more than 255 bytes per stored byte: a file that claims more
  // is invalid before it costs any memory.
  if (!raw && decoded > format::kMaxLz4Expansion * stored) return;

  // A compressed body is read into the tail of the image buffer and decoded towards its front;
  // the margin keeps the decoder's writes behind its reads for any block a compressor made.
  const bool inPlace = !raw && decoded > 0;
  const uint64_t length =
      inPlace ? f + (decoded > stored ? decoded : stored) + stored / 256 + 32 : f + decoded;
  // From malloc: the image is lent to JavaScript and freed with free() (cache/image_binding.h).
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  if (buffer == nullptr) return;
  ImageBytes image(buffer);

  std::memcpy(buffer, header, sizeof header);
  // The checksum of every byte before it, in file order, taken as the bytes come in.
  alignas(64) XXH3_state_t state;
  xxh::reset(&state);
  xxh::update(&state, header, sizeof header);
  if (!readAt(fd, buffer + format::kHeaderSize, f - format::kHeaderSize, format::kHeaderSize,
              &state)) {
    return;
  }
  uint8_t* body = raw ? buffer + f : buffer + length - stored;
  if (!readAt(fd, body, stored, f, &state)) return;
  xxh::update(&state, trailer, 4);
  // Nothing of the file is believed, its version included, before the checksum matches: any
  // byte of it may be the damaged one.
  const XXH128_hash_t sum = xxh::digest(&state);
  if (!(FileChecksum{sum.low64, sum.high64} == checksumAt(trailer + 4))) return;
  out->headerValid = true;
  out->version = loadU32(header + format::kVersion);

  if (inPlace && !lz4::decompressInto(body, static_cast<size_t>(stored), buffer + f,
                                      static_cast<size_t>(decoded))) {
    return;
  }
  if (!valueRegionValid(buffer + f + h, values, c.entries)) return;
  // The image says how the body was stored, never the file's revision.
  buffer[format::kMagic + 3] = raw ? format::kImageRaw : format::kImageLz4;
  out->image.bytes = std::move(image);
  out->image.length = static_cast<size_t>(f + h);
  out->valueBytes = values;
}

FileChecksum fileChecksum(std::initializer_list<ByteRange> pieces) {
  alignas(64) XXH3_state_t state;
  xxh::reset(&state);
  for (const ByteRange& piece : pieces) {
    if (piece.length > 0) xxh::update(&state, piece.data, piece.length);
  }
  XXH128_hash_t h = xxh::digest(&state);
  return FileChecksum{h.low64, h.high64};
}

FileChecksum checksumAt(const uint8_t* bytes) {
  return FileChecksum{loadU64(bytes), loadU64(bytes + 8)};
}

void storeChecksum(const FileChecksum& sum, uint8_t* out) {
  storeU64(out, sum.low);
  storeU64(out + 8, sum.high);
}

bool valueRegionValid(const uint8_t* region, uint64_t length, uint32_t count) {
  if (length == 0) return true;
  if (count == 0 || length < 4 * uint64_t{count}) return false;
  uint32_t prev = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t end = loadU32(region + 4 * uint64_t{i});
    if (end < prev) return false;
    prev = end;
  }
  return prev == length - 4 * uint64_t{count};
}

CacheImage buildFreshImage(const uint8_t* list, size_t listBytes, uint32_t count,
                           uint32_t compressedCount, uint32_t compressedBytes,
                           uint32_t uncompressedCount, uint32_t uncompressedBytes) {
  CacheImage image;
  CacheCounts c;
  c.uncompressedCount = uncompressedCount;
  c.uncompressedBytes = uncompressedBytes;
  if (count != 0) {
    c.entries = count;
    c.compressedCount = compressedCount;
    c.compressedBytes = compressedBytes;
    if (count > format::kMaxCount || list == nullptr || listBytes == 0) return image;
    // Exactly `count` NUL-terminated paths and nothing after them: then the path bytes are
    // the list's bytes less one terminator per path.
    if (listBytes < count || listBytes - count > format::kMaxBytes) return image;
    if (list[listBytes - 1] != '\0') return image;
    c.pathBytes = static_cast<uint32_t>(listBytes - count);
  }
  if (!c.withinLimits()) return image;
  const uint64_t length = c.bodyOffset() + c.bodySize();
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(length)));
  if (buffer == nullptr) return image;
  ImageBytes owned(buffer);
  setImageMagic(buffer);
  storeU32(buffer + format::kEntryCount, c.entries);
  storeU32(buffer + format::kCompressedCount, c.compressedCount);
  storeU32(buffer + format::kPathBytes, c.pathBytes);
  storeU32(buffer + format::kCompressedBytes, c.compressedBytes);
  storeU32(buffer + format::kUncompressedCount, c.uncompressedCount);
  storeU32(buffer + format::kUncompressedBytes, c.uncompressedBytes);

  if (count != 0) {
    ImageView view = ImageView::of(buffer);
    uint8_t* ends = const_cast<uint8_t*>(view.pathEnds);
    uint8_t* data = const_cast<uint8_t*>(view.pathData);
    const uint8_t* p = list;
    const uint8_t* end = list + listBytes;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (p >= end) return image;
      auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      size_t n = static_cast<size_t>(nul - p);  // the list ends with a NUL: one is found
      // Fewer NULs than `count` leave less than a path's bytes of room for the later paths.
      if (n > c.pathBytes - written) return image;
      if (n != 0 && !pathIsSafe(p, n)) return image;
      std::memcpy(data + written, p, n);
      written += static_cast<uint32_t>(n);
      storeU32(ends + 4 * uint64_t{i}, written);
      p = nul + 1;
    }
    // More paths than `count` in the list.
    if (p != end) return image;
  }
  image.bytes = std::move(owned);
  image.length = static_cast<size_t>(length);
  return image;
}

bool listNamesImagePaths(const uint8_t* list, uint64_t listBytes, uint32_t count,
                         const ImageView& view) {
  if (count < 1 || count > format::kMaxCount || count != view.count) return false;
  if (listBytes != uint64_t{count} + view.pathBytes) return false;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* path;
    size_t length;
    if (!view.path(i, &path, &length)) return false;
    if (at + length >= listBytes || list[at + length] != 0 ||
        std::memcmp(list + at, path, length) != 0) {
      return false;
    }
    at += length + 1;
  }
  return true;
}

}  // namespace tarvik
