#include "cache/store.h"

#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/fd.h"
#include "os/os.h"

namespace tarvik {
namespace {

// Releases the lock on every way out of a store.
struct ReleaseOnExit {
  LockHandle& lock;
  ~ReleaseOnExit() { lock.reset(); }
};

// Writes every byte of `pieces` from `offset`, resuming after partial writes and signals.
bool writeAllAt(int fd, iovec* pieces, int count, off_t offset) {
  while (count > 0) {
    ssize_t n = os::pwritev(fd, pieces, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= pieces->iov_len) {
      done -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + done;
      pieces->iov_len -= done;
    }
  }
  return true;
}

bool writeAllAt(int fd, const uint8_t* data, size_t length, off_t offset) {
  iovec piece{const_cast<uint8_t*>(data), length};
  return writeAllAt(fd, &piece, 1, offset);
}

// Sums item lengths; false when they exceed the format's limit for one payload.
bool payloadBytes(PayloadItems list, uint64_t* total) {
  uint64_t sum = 0;
  for (uint32_t k = 0; k < list.count; ++k) {
    // Checked after each item, so the total that later goes into a u32 header field stays within
    // the limit.
    sum += list.items[k].length;
    if (sum > format::kMaxBytes) return false;
  }
  *total = sum;
  return true;
}

// u32 cumulative end offsets of the items, then (when `data` is set) their bytes.
uint8_t* putEnds(uint8_t* out, PayloadItems list) {
  // Lengths 3, 0 and 5 give the ends 3, 3 and 8. Only the ends are written here; the returned
  // pointer is where the next part of the layout starts.
  uint64_t end = 0;
  for (uint32_t k = 0; k < list.count; ++k) {
    end += list.items[k].length;
    storeU32(out, static_cast<uint32_t>(end));
    out += 4;
  }
  return out;
}
uint8_t* putBytes(uint8_t* out, PayloadItems list) {
  for (uint32_t k = 0; k < list.count; ++k) {
    // An empty item may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (list.items[k].length == 0) continue;
    std::memcpy(out, list.items[k].data, list.items[k].length);
    out += list.items[k].length;
  }
  return out;
}

void clearMarks(uint8_t* entry) {
  // The marks share the entry's first word with the inode, so masking drops them and keeps the
  // inode.
  storeU64(entry, loadU64(entry) & format::kInodeMask);
}

// No reader accepts it: the letters are not "TVK".
constexpr uint8_t kSpoiltMagic[4] = {0, 0, 0, 0};

}  // namespace

bool storeImage(uint8_t* image, PayloadItems compressed, PayloadItems uncompressed,
                ByteRange values, LockHandle& lock, StatHash* statHash) {
  CacheCounts counts = CacheCounts::of(image);
  if (counts.compressedCount != 0 || counts.uncompressedCount != 0 || compressed.count != 0 ||
      uncompressed.count != 0 || values.length != 0) {
    return assembleCacheFile(image, counts, compressed, uncompressed, values, lock, statHash);
  }
  uint8_t* body = image + counts.bodyOffset();
  storeU32(image + format::kCompressedBytes, 0);
  storeU32(image + format::kUncompressedCount, 0);
  storeU32(image + format::kUncompressedBytes, 0);
  for (uint32_t i = 0; i < counts.entries; ++i) clearMarks(body + i * format::kEntrySize);
  size_t bodyLength = 52 * size_t{counts.entries} + counts.pathBytes;
  return writeCacheFile(image, nullptr, 0, body, bodyLength, 0, lock, statHash);
}

bool assembleCacheFile(uint8_t* image, const CacheCounts& counts, PayloadItems compressed,
                       PayloadItems uncompressed, ByteRange values, LockHandle& lock,
                       StatHash* statHash) {
  ReleaseOnExit release{lock};
  *statHash = {};
  if (compressed.count > format::kMaxCount || uncompressed.count > format::kMaxCount) {
    return false;
  }
  // Values that do not describe these entries would be handed to other files.
  if (values.length > 4 * uint64_t{counts.entries} + format::kMaxValueBytes ||
      !valueRegionValid(values.data, values.length, counts.entries)) {
    return false;
  }
  uint64_t compressedTotal = 0;
  uint64_t uncompressedTotal = 0;
  if (!payloadBytes(compressed, &compressedTotal) ||
      !payloadBytes(uncompressed, &uncompressedTotal)) {
    return false;
  }
  const uint64_t C = counts.entries;
  const uint64_t W = counts.pathBytes;
  const uint8_t* entries = image + counts.bodyOffset();
  const uint8_t* pathEnds = entries + 48 * C + 4 * uint64_t{counts.compressedCount};
  const uint8_t* pathBytes = pathEnds + 4 * C;

  ImageBytes section;
  size_t sectionLength = 4 * size_t{uncompressed.count} + uncompressedTotal;
  if (uncompressed.count != 0) {
    section.reset(static_cast<uint8_t*>(std::malloc(sectionLength)));
    if (!section) return false;
    putBytes(putEnds(section.get(), uncompressed), uncompressed);
  }
  // The header describes what is stored from now on; the old payloads are never carried over.
  storeU32(image + format::kCompressedCount, compressed.count);
  storeU32(image + format::kCompressedBytes, static_cast<uint32_t>(compressedTotal));
  storeU32(image + format::kUncompressedCount, uncompressed.count);
  storeU32(image + format::kUncompressedBytes, static_cast<uint32_t>(uncompressedTotal));

  size_t bodyLength = 52 * C + 4 * size_t{compressed.count} + W + compressedTotal + values.length;
  if (bodyLength == 0) {
    return writeCacheFile(image, section.get(), sectionLength, nullptr, 0, 0, lock, statHash);
  }
  ImageBytes body(static_cast<uint8_t*>(std::malloc(bodyLength)));
  if (!body) return false;
  uint8_t* out = body.get();
  std::memcpy(out, entries, 48 * C);
  for (uint64_t i = 0; i < C; ++i) clearMarks(out + i * format::kEntrySize);
  out = putEnds(out + 48 * C, compressed);
  std::memcpy(out, pathEnds, 4 * C);
  std::memcpy(out + 4 * C, pathBytes, W);
  out = putBytes(out + 4 * C + W, compressed);
  if (values.length > 0) std::memcpy(out, values.data, values.length);
  return writeCacheFile(image, section.get(), sectionLength, body.get(), bodyLength,
                        static_cast<uint32_t>(values.length), lock, statHash);
}

bool writeCacheFile(uint8_t* header, const uint8_t* section, size_t sectionLength,
                    const uint8_t* body, size_t bodyLength, uint32_t valueBytes, LockHandle& lock,
                    StatHash* statHash) {
  ReleaseOnExit release{lock};
  *statHash = {};
  if (bodyLength > format::kMaxFileSize) return false;

  const uint8_t* stored = body;
  size_t storedLength = bodyLength;
  bool raw = true;
  ImageBytes compressed;
  if (bodyLength > 17) {
    int room = static_cast<int>(bodyLength - 17);
    compressed.reset(static_cast<uint8_t*>(std::malloc(room)));
    if (!compressed) return false;
    int n = LZ4_compress_fast(reinterpret_cast<const char*>(body),
                              reinterpret_cast<char*>(compressed.get()),
                              static_cast<int>(bodyLength), room, 2);
    if (n > 0) {
      stored = compressed.get();
      storedLength = static_cast<size_t>(n);
      raw = false;
    }
  }
  std::memcpy(header + format::kMagic, "TVK", 3);
  header[format::kMagic + 3] = raw ? format::kImageRaw : format::kImageLz4;
  // The file's header differs from the image's in the flag alone, which also names the
  // revision of the format.
  uint8_t fileHeader[format::kHeaderSize];
  std::memcpy(fileHeader, header, sizeof fileHeader);
  fileHeader[format::kMagic + 3] = raw ? format::kFileRaw : format::kFileLz4;
  uint8_t trailer[format::kTrailerSize];
  storeU32(trailer, valueBytes);
  storeChecksum(fileChecksum({{fileHeader, sizeof fileHeader},
                              {section, section != nullptr ? sectionLength : 0},
                              {stored, storedLength},
                              {trailer, 4}}),
                trailer + 4);

  int fd = lock.fd();
  if (fd < 0) return false;
  const uint64_t total = format::kHeaderSize + sectionLength + storedLength + format::kTrailerSize;
  // A file no reader accepts would replace a readable one.
  if (total > format::kMaxFileSize) return false;

  os::FileStat st;
  if (retryEintr([&] { return os::fstat(fd, &st); }) != 0) return false;
  // The space is taken before a byte of the old file changes: a full disk or a quota then fails
  // the write while the old cache still stands. The blocks are reserved past the end without
  // growing the file, so a writer killed here leaves the old file as it was; over blocks the
  // file already has, the writes below need no new space on file systems that write in place.
  // One that cannot reserve (EOPNOTSUPP: NFS, FUSE) leaves the writes to report what they meet.
  if (os::reserveSpace(fd, static_cast<off_t>(total)) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    // What was reserved before the space ran out goes back.
    retryEintr([&] { return os::ftruncate(fd, st.st_size); });
    return false;
  }

  // From the first write on, the file reads as no cache until its new header is in place.
  if (st.st_size > 0) {
    if (!writeAllAt(fd, kSpoiltMagic, sizeof kSpoiltMagic, 0)) return false;
  }

  iovec pieces[3];
  int count = 0;
  if (sectionLength > 0 && section != nullptr) {
    pieces[count++] = {const_cast<uint8_t*>(section), sectionLength};
  }
  if (storedLength > 0) pieces[count++] = {const_cast<uint8_t*>(stored), storedLength};
  pieces[count++] = {trailer, sizeof trailer};
  if (!writeAllAt(fd, pieces, count, format::kHeaderSize)) return false;
  if (retryEintr([&] { return os::ftruncate(fd, static_cast<off_t>(total)); }) != 0) return false;
  if (!writeAllAt(fd, fileHeader, format::kHeaderSize, 0)) return false;

  if (retryEintr([&] { return os::fstat(fd, &st); }) == 0) *statHash = statHashOf(st);
  return true;
}

}  // namespace tarvik
