// The CacheStateBuffer: a caller's typed array (at least 96 bytes) through which JavaScript and
// the add-on exchange one cache's parameters and results. All fields are little-endian.
//
// Its bytes belong to JavaScript: the add-on reads inputs when a call starts, and writes results
// only on the JavaScript thread (OnOK, synchronous entries). Pool threads read the cancel byte
// only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvik {

enum class CacheStatus : uint32_t {
  Unchanged = 0,
  Changed = 1,
  FingerprintMismatch = 2,
  NoCache = 3,
  StatRefreshed = 4,
  LockFailed = 5,
  VersionMismatch = 6,
};

namespace state {
constexpr size_t kHeaderSize = 96;     // exported as cacheAbiStateHeaderSize
constexpr size_t kFingerprint = 0;     // 16 bytes
constexpr size_t kVersion = 16;        // u32
constexpr size_t kLockTimeoutMs = 20;  // i32
constexpr size_t kStatus = 24;         // u32
constexpr size_t kLockHandle = 28;     // i32
constexpr size_t kStatHashLow = 32;    // u64
constexpr size_t kStatHashHigh = 40;   // u64
constexpr size_t kUserHeader = 48;     // 32 bytes
// Why an open (cacheOpen, cacheOpenLockOnly) answered LockFailed, written over the user header
// field, which only the writes read (cache/cache_path.h, CachePathFault):
constexpr size_t kLockFaultCall = 48;       // u32 CachePathFault::Call; 0 = the lock stayed held
constexpr size_t kLockFaultErrno = 52;      // u32 errno of that call
constexpr size_t kLockFaultPathBytes = 56;  // u32: the failing path is that much of cachePath
constexpr size_t kLockFaultFileType = 60;   // u32 st_mode & S_IFMT of what is there, when no file
constexpr size_t kLockFaultFsMagic = 64;    // u32 f_type of a file system the kernel makes up
// After an open that got the lock, over the same field: u32, how many bytes at the end of the
// image it resolved with are the entries' values (cache/open_task.h).
constexpr size_t kOpenValueBytes = 48;
constexpr size_t kCancel = 80;      // u32, first byte polled
constexpr size_t kFileCount = 84;   // u32
constexpr size_t kOpenFlags = 88;   // u32, bit 0 = report changes, bit 1 = the stored list
constexpr size_t kWriteFlags = 92;  // u32, bit 0 = refresh only
constexpr size_t kCachePath = 96;   // NUL-terminated UTF-8
constexpr size_t kMaxCachePathBytes = 4095;
constexpr uint32_t kRefreshOnly = 1;
// An open that examines every entry instead of stopping at the first change, takes its list
// as the caller's even when it is empty, and merges a stored list that differs into the
// caller's, so that the image it returns tells what changed (cache/open_task.h).
constexpr uint32_t kReportChanges = 1;
// With kReportChanges and an empty list: the file's own list is the caller's when it could be
// one (in ascending byte order, every path fitting the root; otherwise the list is one of no
// files), and the buffer the open resolves with ends with it as an EncodedPathList
// (cache/open_task.h). A caller that learns its list only later opens while it waits, and
// keeps the open when the two lists are the same bytes.
constexpr uint32_t kStoredList = 2;
}  // namespace state

inline uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t loadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void storeU64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

// The cache path of a state buffer of `length` bytes: the bytes from offset 96 up to the first
// NUL. A buffer with no NUL there, or a path over 4095 bytes, names no file and yields "" (an
// empty path, which every operation treats as unusable: nothing is created from such bytes).
const char* cachePathOf(const uint8_t* state, size_t length);

// {low64, high64} of the XXH3-128 of {st_ino with its top three bits cleared, ctime ns, mtime
// ns, st_size}: the identity of one version of a cache file.
struct StatHash {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const StatHash&) const = default;
};
StatHash statHashOf(const struct stat& st);

// Whether the state buffer remembers `current` as the cache file's stat hash. The words are
// compared as raw 64-bit values; two words that are both zero (either sign of zero, as a double)
// mean that nothing is remembered.
bool statHashRemembered(const uint8_t* state, StatHash current);

// The stat hash of the file at `path` now, from fstat of a descriptor opened read-only without
// touching its access time (no lock is taken, nothing is read). False when the path is empty or
// the file cannot be opened or stat'ed.
bool currentStatHash(const char* path, StatHash* out);

}  // namespace tarvik
