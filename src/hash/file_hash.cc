// The file-hashing procedure. Runs on pool threads (and on any thread in native tests); no
// heap use: the chunk buffer belongs to the caller, the streaming state lives on the stack.

#include <cerrno>

#include "fs/fs.h"
#include "hash/hash.h"
#include "os/os.h"

namespace tarvik::filehash {
namespace {

constexpr XXH128_hash_t kZero = {0, 0};

}  // namespace

ssize_t fill(int fd, uint8_t* buffer, size_t capacity) {
  size_t n = 0;
  while (n < capacity) {
    ssize_t got = retryEintr([&] { return os::read(fd, buffer + n, capacity - n); });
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

namespace {

// fill() by position: a FIFO, pipe or socket fails with ESPIPE before anything is taken from
// it, where read() would consume what a writer that has gone left behind.
ssize_t fillAt(int fd, uint8_t* buffer, size_t capacity, off_t offset) {
  size_t n = 0;
  while (n < capacity) {
    ssize_t got = retryEintr(
        [&] { return os::pread(fd, buffer + n, capacity - n, offset + static_cast<off_t>(n)); });
    if (got < 0) return -1;
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

Outcome hashFirstChunk(int fd, uint8_t* chunk, XXH128_hash_t* hash, XXH3_state_t* state, bool* more,
                       uint64_t* bytes) {
  *hash = kZero;
  *more = false;
  ssize_t n = fillAt(fd, chunk, kChunkSize, 0);
  // No file but a stream: unreadable like a file that cannot be opened, and left as it was.
  if (n < 0) return errno == ESPIPE ? Outcome::CannotOpen : Outcome::ReadError;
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
  xxh::reset(state);
  xxh::update(state, chunk, kChunkSize);
  *more = true;
  return Outcome::Ok;
}

Outcome hashRest(int fd, uint8_t* chunk, XXH128_hash_t* hash, XXH3_state_t* state, Advice advice,
                 uint64_t* bytes) {
  // Only a file that proved larger than one chunk pays for read-ahead advice.
  if (advice == Advice::Sequential) {
    os::adviseSequential(fd, static_cast<off_t>(kChunkSize), 0);
  }
  off_t offset = static_cast<off_t>(kChunkSize);
  for (;;) {
    ssize_t got = retryEintr([&] { return os::pread(fd, chunk, kChunkSize, offset); });
    if (got < 0) {
      *hash = kZero;
      return Outcome::ReadError;
    }
    if (got == 0) break;
    offset += got;
    xxh::update(state, chunk, static_cast<size_t>(got));
    if (bytes != nullptr) *bytes += static_cast<uint64_t>(got);
  }
  *hash = xxh::digest(state);
  return Outcome::Ok;
}

Outcome hashOpenFile(int fd, uint8_t* chunk, XXH128_hash_t* hash, Advice advice, uint64_t* bytes) {
  alignas(64) XXH3_state_t state;
  bool more = false;
  Outcome first = hashFirstChunk(fd, chunk, hash, &state, &more, bytes);
  if (first != Outcome::Ok || !more) return first;
  return hashRest(fd, chunk, hash, &state, advice, bytes);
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
    ssize_t got = retryEintr([&] { return os::read(fd, chunk, kChunkSize); });
    if (got < 0) return Outcome::ReadError;
    if (got == 0) return Outcome::Ok;
    if (!advised && static_cast<size_t>(got) == kChunkSize) {
      os::adviseSequential(fd, static_cast<off_t>(kChunkSize), 0);
      advised = true;
    }
    xxh::update(state, chunk, static_cast<size_t>(got));
  }
}

}  // namespace tarvik::filehash
