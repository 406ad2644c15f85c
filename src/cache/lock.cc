#include "cache/lock.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "cache/cache_path.h"
#include "cache/state.h"
#include "fs/fd.h"
#include "fs/fs.h"
#include "os/os.h"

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
  return retryEintr([&] { return os::open(path, O_RDONLY | O_CLOEXEC | kCacheOpenFlags); });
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
  return retryEintr([&] { return os::flock(fd, flockOp(kind) | LOCK_NB); }) == 0 ? 0 : -1;
}

bool usablePath(const char* path) {
  return path != nullptr && *path != '\0' &&
         strnlen(path, state::kMaxCachePathBytes + 1) <= state::kMaxCachePathBytes;
}

enum class Identity { Same, Replaced, Unknown };

// Whether `path` still names the file open on `fd`. A holder may unlink or rename the file
// while somebody waits for its lock; the waiter's lock then guards an inode no path leads to.
Identity stillNamed(int fd, const char* path) {
  os::FileStat held;
  os::FileStat named;
  if (retryEintr([&] { return os::fstat(fd, &held); }) != 0) return Identity::Unknown;
  if (retryEintr([&] { return os::lstat(path, &named); }) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Identity::Replaced : Identity::Unknown;
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? Identity::Same
                                                                    : Identity::Replaced;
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
    if (os::flock(fd, flockOp(kind) | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (cancel != nullptr && cancel->cancelled()) return -1;
    int64_t elapsed = monotonicMs(start);
    if (elapsed >= timeoutMs) return -1;
    int64_t left = timeoutMs - elapsed;
    sleepMs(static_cast<uint32_t>(delay < left ? delay : left));
    delay = delay * 2 < kMaxDelayMs ? delay * 2 : kMaxDelayMs;
  }
}

LockWait::Step LockWait::finish(bool success) {
  done_ = true;
  held_ = success;
  // A failed exclusive wait holds nothing; an unlocked-wait never keeps its probe.
  if (!success || goal_ == Goal::Unlocked) fd_.reset();
  return Step::Done;
}

LockWait::Step LockWait::step() {
  if (done_) return Step::Done;
  const bool exclusive = goal_ == Goal::Exclusive;
  if (!started_) {
    started_ = true;
    fault_ = CachePathFault();
    clock_gettime(CLOCK_MONOTONIC, &start_);
    if (exclusive ? !usablePath(path_) : path_ == nullptr || *path_ == '\0') {
      return finish(!exclusive);  // no file to wait for is free, no file to lock is a failure
    }
    // A wait that is cancelled before it starts makes no attempt; a single attempt
    // (timeout 0) is made whatever the flag says.
    if (timeoutMs_ != 0 && cancel_ != nullptr && cancel_->cancelled()) return finish(false);
  }
  const LockKind kind = exclusive ? LockKind::Exclusive : LockKind::Shared;
  for (;;) {
    if (!fd_) {
      fd_ =
          exclusive ? openCacheFile(path_, kCacheFileMode, &fault_) : UniqueFd(openForProbe(path_));
      // No file (or a link, which is never a cache file) holds no lock.
      if (!fd_) return finish(!exclusive);
    }
    if (tryLock(fd_.get(), kind) == 0) {
      Identity named = stillNamed(fd_.get(), path_);
      if (named == Identity::Same) return finish(true);
      // A shared lock on a file whose identity cannot be read still says nobody writes it.
      if (named == Identity::Unknown) {
        if (exclusive) fault_.set(CachePathFault::Call::Stat, errno, std::strlen(path_));
        return finish(!exclusive);
      }
      // Replaced during the wait: the lock guards a file no path leads to. Closing drops it;
      // the path's file is opened (or made) anew within the same deadline.
      fd_.reset();
      continue;
    }
    if (errno != EWOULDBLOCK) {
      // Somebody holding it (or a cancel) is no fault of the path; this is.
      if (exclusive && errno != EINTR) {
        fault_.set(CachePathFault::Call::Flock, errno, std::strlen(path_));
      }
      return finish(false);
    }
    if (timeoutMs_ == 0) return finish(false);
    if (cancel_ != nullptr && cancel_->cancelled()) return finish(false);
    const int64_t limit = timeoutMs_ < 0 ? INT32_MAX : timeoutMs_;
    const int64_t left = limit - monotonicMs(start_);
    if (left <= 0) return finish(false);
    retryMs_ = static_cast<uint32_t>(nextDelayMs_ < left ? nextDelayMs_ : left);
    nextDelayMs_ = nextDelayMs_ * 2 < kMaxDelayMs ? nextDelayMs_ * 2 : kMaxDelayMs;
    return Step::Retry;
  }
}

namespace {

// A LockWait carried to its end on the calling thread.
LockWait waitHere(LockWait::Goal goal, const char* path, int32_t timeoutMs,
                  const CancelFlag* cancel) {
  LockWait wait(goal, path, timeoutMs, cancel);
  while (wait.step() == LockWait::Step::Retry) sleepMs(wait.retryDelayMs());
  return wait;
}

}  // namespace

LockHandle lockExclusive(const char* path, int32_t timeoutMs, const CancelFlag* cancel,
                         CachePathFault* fault) {
  LockWait wait = waitHere(LockWait::Goal::Exclusive, path, timeoutMs, cancel);
  if (fault != nullptr) *fault = wait.fault();
  return wait.takeLock();
}

bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelFlag* cancel) {
  return waitHere(LockWait::Goal::Unlocked, path, timeoutMs, cancel).unlocked();
}

bool probeLocked(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  UniqueFd fd(openForProbe(path));
  if (!fd) return false;
  if (retryEintr([&] { return os::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
    retryEintr([&] { return os::flock(fd.get(), LOCK_UN); });
    return false;
  }
  return true;
}

}  // namespace tarvik
