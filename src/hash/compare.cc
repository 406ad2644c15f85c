#include "hash/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "fs/fd.h"
#include "hash/hash.h"

namespace tarvik::filecompare {
namespace {

// Reads up to `want` bytes, stopping early only at end of file or on a failure.
size_t readUpTo(int fd, uint8_t* buffer, size_t want) {
  size_t n = 0;
  while (n < want) {
    ssize_t got = retryEintr([&] { return ::read(fd, buffer + n, want - n); });
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  return n;
}

off_t sizeOf(int fd) {
  struct stat st;
  if (retryEintr([&] { return ::fstat(fd, &st); }) != 0) return -1;
  return st.st_size;
}

}  // namespace

bool equal(const char* pathA, const char* pathB) {
  UniqueFd a = filehash::openForHashing(pathA);
  if (!a) return false;
  UniqueFd b = filehash::openForHashing(pathB);
  if (!b) return false;

  off_t sizeA = sizeOf(a.get());
  off_t sizeB = sizeOf(b.get());
  if (sizeA < 0 || sizeB < 0 || sizeA != sizeB) return false;
  if (sizeA == 0) return true;
  if (static_cast<uint64_t>(sizeA) > kChunkSize) {
    ::posix_fadvise(a.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(b.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  alignas(64) uint8_t bufferA[kChunkSize];
  alignas(64) uint8_t bufferB[kChunkSize];
  uint64_t remaining = static_cast<uint64_t>(sizeA);
  while (remaining > 0) {
    size_t chunk = remaining < kChunkSize ? static_cast<size_t>(remaining) : kChunkSize;
    // A short read of A (the file shrank, or it is no regular file) still compares what came;
    // B must then deliver exactly as much. Bytes past the examined size are never compared.
    size_t n = readUpTo(a.get(), bufferA, chunk);
    if (n == 0) return false;
    if (readUpTo(b.get(), bufferB, n) != n) return false;
    if (std::memcmp(bufferA, bufferB, n) != 0) return false;
    remaining -= n;
  }
  return true;
}

}  // namespace tarvik::filecompare
