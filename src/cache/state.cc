/*
 * Finds the cache path inside a caller's state buffer and condenses a file's stat fields into a
 * 128-bit hash. currentStatHash opens a file and passes its fstat result to statHashOf;
 * statHashRemembered compares such a hash with the two words held in the buffer. Nothing is kept
 * between calls.
 */
#include "cache/state.h"

#include <cstring>

#include "cache/format.h"
#include "fs/fd.h"
#include "hash/hash.h"
#include "hash/xxh3.h"
#include "os/os.h"

namespace tarvik {
namespace {

constexpr uint64_t kNegativeZero = uint64_t{1} << 63;

// Seconds before 1970 wrap modulo 2^64: -1 s gives 2^64 - 1000000000.
uint64_t nanoseconds(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

bool isZeroDouble(uint64_t word) {
  return word == 0 || word == kNegativeZero;
}

}  // namespace

const char* cachePathOf(const uint8_t* state, size_t length) {
  // Also keeps the subtraction below from wrapping; exactly 96 bytes leave no room for a path.
  if (state == nullptr || length <= state::kCachePath) return "";
  // The terminator must lie inside the buffer, after at most 4095 path bytes: memchr never
  // looks further than either allows.
  size_t room = length - state::kCachePath;
  if (room > state::kMaxCachePathBytes + 1) room = state::kMaxCachePathBytes + 1;
  const uint8_t* path = state + state::kCachePath;
  if (std::memchr(path, 0, room) == nullptr) return "";
  return reinterpret_cast<const char*>(path);
}

StatHash statHashOf(const os::FileStat& st) {
  // Order and widths are part of the hash: changing either makes every remembered hash mismatch.
  uint64_t words[4] = {static_cast<uint64_t>(st.st_ino) & format::kInodeMask,
                       nanoseconds(os::ctimeOf(st)), nanoseconds(os::mtimeOf(st)),
                       static_cast<uint64_t>(st.st_size)};
  uint8_t bytes[sizeof words];
  for (size_t i = 0; i < 4; ++i) storeU64(bytes + 8 * i, words[i]);
  XXH128_hash_t h = xxh::hash128(bytes, sizeof bytes);
  return StatHash{h.low64, h.high64};
}

bool statHashRemembered(const uint8_t* state, StatHash current) {
  uint64_t low = loadU64(state + state::kStatHashLow);
  uint64_t high = loadU64(state + state::kStatHashHigh);
  // One zero word alone still counts as a remembered hash.
  if (isZeroDouble(low) && isZeroDouble(high)) return false;
  return low == current.low && high == current.high;
}

bool currentStatHash(const char* path, StatHash* out) {
  if (path == nullptr || *path == '\0') return false;
  UniqueFd fd = filehash::openForHashing(path);
  if (!fd) return false;
  os::FileStat st;
  // Asks the descriptor, so a rename over the path meanwhile cannot mix two files.
  if (retryEintr([&] { return os::fstat(fd.get(), &st); }) != 0) return false;
  *out = statHashOf(st);
  return true;
}

}  // namespace tarvik
