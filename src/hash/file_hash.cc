// The file-hashing procedure. Runs on pool threads (and on any thread in native tests); no
// heap use: the chunk buffer belongs to the caller, the streaming state lives on the stack.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs.h"
#include "hash/hash.h"

namespace tarvik::filehash {
namespace {

constexpr XXH128_hash_t kZero = {0, 0};

}  // namespace

ssize_t fill(int fd, uint8_t* buffer, size_t capacity) {
  size_t n = 0;
  while (n < capacity) {
    ssize_t got = retryEintr([&] { return ::read(fd, buffer + n, capacity - n); });
    if (got < 0) return -1;
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(n);
}

UniqueFd openForHashing(const char* path) {
  return openForReading(path);
}

UniqueFd openForHashingAt(int dirFd, const char* name) {
  return openForReadingAt(dirFd, name);
}

Outcome hashOpenFile(int fd, uint8_t* chunk, XXH128_hash_t* hash, Advice advice, uint64_t* bytes) {
  *hash = kZero;
  ssize_t n = fill(fd, chunk, kChunkSize);
  if (n < 0) return Outcome::ReadError;
  if (bytes != nullptr) *bytes = static_cast<uint64_t>(n);
  // The descriptor may come from openNonBlocking: only these two first reads can be something
  // other than a regular file's (fs/fs.h).
  if ((n == 0 || static_cast<size_t>(n) == kChunkSize) && !readsFileContents(fd)) {
    return Outcome::CannotOpen;
  }
  if (static_cast<size_t>(n) < kChunkSize) {
    *hash = xxh::hash128(chunk, static_cast<size_t>(n));
    return Outcome::Ok;
  }
  // Only a file that proved larger than one chunk pays for read-ahead advice and a state.
  if (advice == Advice::Sequential) {
    posix_fadvise(fd, static_cast<off_t>(kChunkSize), 0, POSIX_FADV_SEQUENTIAL);
  }
  alignas(64) XXH3_state_t state;
  xxh::reset(&state);
  xxh::update(&state, chunk, kChunkSize);
  for (;;) {
    ssize_t got = retryEintr([&] { return ::read(fd, chunk, kChunkSize); });
    if (got < 0) return Outcome::ReadError;
    if (got == 0) break;
    xxh::update(&state, chunk, static_cast<size_t>(got));
    if (bytes != nullptr) *bytes += static_cast<uint64_t>(got);
  }
  *hash = xxh::digest(&state);
  return Outcome::Ok;
}

Outcome hashFile(const char* path, uint8_t* chunk, XXH128_hash_t* hash, Advice advice,
                 uint64_t* bytes) {
  UniqueFd fd = openNonBlocking(path);
  if (!fd) {
    *hash = kZero;
    return Outcome::CannotOpen;
  }
  return hashOpenFile(fd.get(), chunk, hash, advice, bytes);
}

Outcome hashFileAt(int dirFd, const char* name, uint8_t* chunk, XXH128_hash_t* hash,
                   Advice advice) {
  UniqueFd fd = openNonBlockingAt(dirFd, name);
  if (!fd) {
    *hash = kZero;
    return Outcome::CannotOpen;
  }
  return hashOpenFile(fd.get(), chunk, hash, advice);
}

Outcome feedOpenFile(int fd, uint8_t* chunk, XXH3_state_t* state) {
  bool advised = false;
  for (;;) {
    ssize_t got = retryEintr([&] { return ::read(fd, chunk, kChunkSize); });
    if (got < 0) return Outcome::ReadError;
    if (got == 0) return Outcome::Ok;
    if (!advised && static_cast<size_t>(got) == kChunkSize) {
      posix_fadvise(fd, static_cast<off_t>(kChunkSize), 0, POSIX_FADV_SEQUENTIAL);
      advised = true;
    }
    xxh::update(state, chunk, static_cast<size_t>(got));
  }
}

}  // namespace tarvik::filehash
