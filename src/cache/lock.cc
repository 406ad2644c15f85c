#include "cache/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "cache/cache_path.h"
#include "cache/state.h"
#include "fs/fd.h"
#include "fs/fs.h"

namespace tarvik {
namespace {

constexpr uint32_t kFirstDelayMs = 1;

// A cache file is never opened through a symbolic link: in a cache folder another user can
// write to, a planted link would make the lock holder overwrite (or, dangling, create) a file
// of the planter's choosing. ELOOP tells the caller it met one.
constexpr int kCacheOpenFlags = O_NOFOLLOW;
// A cache holds the digest of every file it describes, and some of those may be private (a
// link inside the root can lead to /etc/shadow): only its owner may read it, less the umask.
constexpr mode_t kCacheFileMode = 0600;

int openForProbe(const char* path) {
  return retryEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | kCacheOpenFlags); });
}
constexpr uint32_t kMaxDelayMs = 25;

// Whole milliseconds since `start`, rounded down as a whole: splitting seconds and nanoseconds
// and truncating the (possibly negative) nanosecond part would count up to 1 ms too many.
int64_t monotonicMs(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000000 +
               (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec);
  return ns / 1000000;
}

int flockOp(LockKind kind) {
  return kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH;
}

// One attempt that never waits.
int tryLock(int fd, LockKind kind) {
  return retryEintr([&] { return ::flock(fd, flockOp(kind) | LOCK_NB); }) == 0 ? 0 : -1;
}

bool usablePath(const char* path) {
  return path != nullptr && *path != '\0' &&
         strnlen(path, state::kMaxCachePathBytes + 1) <= state::kMaxCachePathBytes;
}

enum class Identity { Same, Replaced, Unknown };

// Whether `path` still names the file open on `fd`. A holder may unlink or rename the file
// while somebody waits for its lock; the waiter's lock then guards an inode no path leads to.
Identity stillNamed(int fd, const char* path) {
  struct stat held;
  struct stat named;
  if (retryEintr([&] { return ::fstat(fd, &held); }) != 0) return Identity::Unknown;
  if (retryEintr([&] { return ::lstat(path, &named); }) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Identity::Replaced : Identity::Unknown;
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? Identity::Same
                                                                    : Identity::Replaced;
}

// Waits for a lock of `kind` on `fd` within what is left of a deadline that started at
// `start`: timeoutMs 0 is one attempt (the cancel flag is not asked), a negative one has no
// practical limit. Once the deadline has passed, one attempt is still made, so a restart
// after a replaced file does not fail for a lock that is free.
int lockWithin(int fd, LockKind kind, int32_t timeoutMs, const timespec& start,
               const CancelFlag* cancel) {
  if (timeoutMs == 0) return tryLock(fd, kind);
  int64_t limit = timeoutMs < 0 ? INT32_MAX : timeoutMs;
  int64_t left = limit - monotonicMs(start);
  if (left > 0) return flockWait(fd, kind, static_cast<int32_t>(left), cancel);
  if (cancel != nullptr && cancel->cancelled()) return -1;
  return tryLock(fd, kind);
}

}  // namespace

void sleepMs(uint32_t ms) {
  timespec want{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec left;
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

int flockWait(int fd, LockKind kind, int32_t timeoutMs, const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->cancelled()) return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint32_t delay = kFirstDelayMs;
  for (;;) {
    if (::flock(fd, flockOp(kind) | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (cancel != nullptr && cancel->cancelled()) return -1;
    int64_t elapsed = monotonicMs(start);
    if (elapsed >= timeoutMs) return -1;
    int64_t left = timeoutMs - elapsed;
    sleepMs(static_cast<uint32_t>(delay < left ? delay : left));
    delay = delay * 2 < kMaxDelayMs ? delay * 2 : kMaxDelayMs;
  }
}

LockHandle lockExclusive(const char* path, int32_t timeoutMs, const CancelFlag* cancel,
                         CachePathFault* fault) {
  CachePathFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = CachePathFault();
  if (!usablePath(path)) return LockHandle();
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    UniqueFd fd = openCacheFile(path, kCacheFileMode, fault);
    if (!fd) return LockHandle();
    if (lockWithin(fd.get(), LockKind::Exclusive, timeoutMs, start, cancel) != 0) {
      // Somebody holding it (or a cancel) is no fault of the path.
      if (errno != EWOULDBLOCK && errno != EINTR) {
        fault->set(CachePathFault::Call::Flock, errno, std::strlen(path));
      }
      return LockHandle();
    }
    switch (stillNamed(fd.get(), path)) {
      case Identity::Same:
        return LockHandle(fd.release(), true);
      case Identity::Unknown:
        fault->set(CachePathFault::Call::Stat, errno, std::strlen(path));
        return LockHandle();
      case Identity::Replaced:
        break;  // closing fd drops the useless lock; the path's file is opened (or made) anew
    }
  }
}

bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelFlag* cancel) {
  if (path == nullptr || *path == '\0') return true;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    UniqueFd fd(openForProbe(path));
    if (!fd) return true;  // no file (or a link, which is never a cache file), no lock
    if (lockWithin(fd.get(), LockKind::Shared, timeoutMs, start, cancel) != 0) return false;
    // A shared lock on a file that was replaced meanwhile says nothing about the one the path
    // names now.
    if (stillNamed(fd.get(), path) != Identity::Replaced) return true;
  }
}

bool probeLocked(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  UniqueFd fd(openForProbe(path));
  if (!fd) return false;
  if (retryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
    retryEintr([&] { return ::flock(fd.get(), LOCK_UN); });
    return false;
  }
  return true;
}

}  // namespace tarvik
