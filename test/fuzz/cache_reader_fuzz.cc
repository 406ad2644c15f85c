// libFuzzer target over what a cache file on disk can reach before any file of the tree is
// touched: the reader (through a descriptor, as the open reads), the stored path check, and
// fresh images built from a caller's list. Built by scripts/fuzz.js with clang's
// -fsanitize=fuzzer,address; every input must be refused or read within bounds.
//
// A mutated file almost never matches its checksum, so each input is also read with its last
// 16 bytes replaced by the checksum of the rest: that way the mutations reach the checks and
// the decoder behind it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache/format.h"

using namespace tarvik;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

int memoryFile() {
  static int fd = memfd_create("cache", MFD_CLOEXEC);
  return fd;
}

bool checksumMatches(const uint8_t* data, size_t size) {
  if (size < format::kHeaderSize + format::kChecksumSize) return false;
  size_t body = size - format::kChecksumSize;
  return fileChecksum({{data, body}}) == checksumAt(data + body);
}

void readAsCacheFile(const uint8_t* data, size_t size, bool sealed) {
  int fd = memoryFile();
  require(fd >= 0 && ftruncate(fd, 0) == 0);
  require(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  CacheFileRead r;
  readCacheFile(fd, &r);
  // Only a file whose checksum matches is ever believed.
  if (!sealed) require(!r.headerValid || checksumMatches(data, size));
  if (!r.image) return;
  const uint8_t* h = r.image.bytes.get();
  CacheCounts c = CacheCounts::of(h);
  require(r.headerValid && c.withinLimits());
  require(r.image.length == c.bodyOffset() + c.bodySize());
  require(valueRegionValid(h + r.image.length, r.valueBytes, c.entries));
  // The header as stored, but for the flag: the image's says only how the body was stored.
  require(std::memcmp(h, data, 3) == 0 && h[3] == (data[3] & 1) &&
          std::memcmp(h + 4, data + 4, format::kHeaderSize - 4) == 0);
  ImageView v = ImageView::of(r.image.bytes.get());
  if (!storedPathsValid(v)) return;
  // A list that passed touches only bytes inside the image.
  uint64_t sum = 0;
  for (size_t i = 0; i < v.count; ++i) {
    const uint8_t* p;
    size_t n;
    require(v.path(i, &p, &n) && n > 0 && pathIsSafe(p, n));
    require(p >= h && p + n <= h + r.image.length);
    sum += v.entry(i).word0() + p[n - 1];
  }
  volatile uint64_t sink = sum;
  (void)sink;
}

// The input with its last 16 bytes made the checksum of the rest.
void readSealed(const uint8_t* data, size_t size) {
  if (size < format::kHeaderSize + format::kChecksumSize) return;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
  require(copy != nullptr);
  std::memcpy(copy, data, size);
  size_t body = size - format::kChecksumSize;
  storeChecksum(fileChecksum({{copy, body}}), copy + body);
  readAsCacheFile(copy, size, true);
  std::free(copy);
}

// The input as an EncodedPathList: exactly its NUL-terminated paths.
void buildFromList(const uint8_t* data, size_t size) {
  uint32_t count = 0;
  for (size_t i = 0; i < size; ++i) count += data[i] == 0;
  CacheImage img = buildFreshImage(data, size, count, 1, 2, 1, 3);
  if (count == 0) {
    // No paths: the header and the uncompressed payload region alone.
    require(img && img.length == format::kHeaderSize + 4 + 3);
    return;
  }
  if (!img) return;
  require(data[size - 1] == 0);
  ImageView v = ImageView::of(img.bytes.get());
  require(v.count == count && v.pathBytes == size - count);
  const uint8_t* at = data;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p;
    size_t n;
    require(v.path(i, &p, &n));
    require(std::memcmp(p, at, n) == 0 && at[n] == 0);
    require(n == 0 || pathIsSafe(p, n));
    at += n + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readAsCacheFile(data, size, false);
  readSealed(data, size);
  buildFromList(data, size);
  // Counts that do not match the list are refused, never overrun.
  uint32_t nuls = 0;
  for (size_t i = 0; i < size; ++i) nuls += data[i] == 0;
  for (uint32_t count : {nuls + 1, nuls > 1 ? nuls - 1 : 0u, nuls * 2}) {
    if (count != 0 && count != nuls) require(!buildFreshImage(data, size, count, 0, 0, 0, 0));
  }
  return 0;
}
