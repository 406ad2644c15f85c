#include "hash/compare.h"

#include <cstdint>
#include <cstring>

#include "fs/fd.h"
#include "hash/hash.h"
#include "os/os.h"

namespace tarvik::filecompare {
namespace {

// Reads up to `want` bytes into `buffer`, stopping early only at end of file or on a failure;
// `failed` tells the two apart.
size_t readUpTo(int fd, uint8_t* buffer, size_t want, bool* failed = nullptr) {
  size_t n = 0;
  while (n < want) {
    ssize_t got = retryEintr([&] { return os::read(fd, buffer + n, want - n); });
    if (got < 0 && failed != nullptr) *failed = true;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  return n;
}

off_t sizeOf(int fd) {
  os::FileStat st;
  if (retryEintr([&] { return os::fstat(fd, &st); }) != 0) return -1;
  return st.st_size;
}

// A size of 0 proves nothing: /proc files report it whatever they hold (devices and pipes are
// never opened, fs/fs.h). Such files are read to their end on both sides, at most kUnsizedLimit
// bytes: one that yields more without ending cannot be compared in full. Any read failure makes
// them unequal.
bool equalUnsized(int a, int b, uint8_t* bufferA, uint8_t* bufferB) {
  for (uint64_t seen = 0; seen <= kUnsizedLimit; seen += kChunkSize) {
    bool failed = false;
    size_t n = readUpTo(a, bufferA, kChunkSize, &failed);
    if (failed || readUpTo(b, bufferB, n, &failed) != n || failed) return false;
    if (std::memcmp(bufferA, bufferB, n) != 0) return false;
    if (n < kChunkSize) {
      // A has ended: B must end here too.
      return readUpTo(b, bufferB, 1, &failed) == 0 && !failed;
    }
  }
  return false;
}

}  // namespace

bool equal(const char* pathA, const char* pathB) {
  UniqueFd a = filehash::openForHashing(pathA);
  if (!a) return false;
  UniqueFd b = filehash::openForHashing(pathB);
  if (!b) return false;

  off_t sizeA = sizeOf(a.get());
  off_t sizeB = sizeOf(b.get());
  if (sizeA < 0 || sizeB < 0) return false;
  alignas(64) uint8_t bufferA[kChunkSize];
  alignas(64) uint8_t bufferB[kChunkSize];
  if (sizeA == 0 || sizeB == 0) return equalUnsized(a.get(), b.get(), bufferA, bufferB);
  if (sizeA != sizeB) return false;
  if (static_cast<uint64_t>(sizeA) > kChunkSize) {
    os::adviseSequential(a.get(), 0, 0);
    os::adviseSequential(b.get(), 0, 0);
  }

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
