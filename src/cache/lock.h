// Cache files are their own lock files: advisory flock locks on the cache file, polled with a
// back-off and a deadline, abandoned through a CancelFlag. A pool task never sleeps between
// polls: it takes one LockWait step and, while the lock stays taken, has the pool run it again
// after the back-off (WorkerPool::queueAfter), so lock waits cannot take every pool thread.
// Pool threads, except probeLocked, which the JavaScript thread calls. Paths are NUL-terminated
// bytes.
#pragma once

#include <cstdint>
#include <ctime>

#include "cache/cache.h"
#include "cache/cache_path.h"
#include "fs/fd.h"

namespace tarvik {

enum class LockKind { Shared, Exclusive };

// Sleeps `ms` milliseconds in full, resuming after signals.
void sleepMs(uint32_t ms);

// Polls flock(kind | LOCK_NB) with waits of 1, 2, 4, 8, 16, 25, 25, ... ms until it succeeds
// (0), the timeout (> 0 ms) runs out, `cancel` fires, or flock fails otherwise (-1).
int flockWait(int fd, LockKind kind, int32_t timeoutMs, const CancelFlag* cancel);

// A wait for a cache file's lock, taken as non-blocking steps. Goal::Exclusive ends holding
// the exclusive lock (lockExclusive below tells the rules); Goal::Unlocked ends once no
// exclusive lock is held (waitUnlocked below). The deadline starts at the first step. Used by
// one thread at a time; the steps may run on different pool threads.
class LockWait {
 public:
  enum class Goal { Exclusive, Unlocked };
  enum class Step { Done, Retry };

  LockWait() = default;
  LockWait(Goal goal, const char* path, int32_t timeoutMs, const CancelFlag* cancel)
      : goal_(goal), path_(path), timeoutMs_(timeoutMs), cancel_(cancel) {}

  // One attempt that never sleeps. Retry: the lock is still taken and time is left; step again
  // after retryDelayMs(). Done: the result is in; every later step returns Done again.
  Step step();
  uint32_t retryDelayMs() const { return retryMs_; }
  bool done() const { return done_; }

  // Goal::Exclusive, once done: the held lock, or an empty handle (moved out once).
  LockHandle takeLock() { return LockHandle(fd_.release(), held_); }
  // Goal::Unlocked, once done: whether the file was found unlocked (or absent).
  bool unlocked() const { return held_; }
  // Goal::Exclusive, once done without the lock: why (lockExclusive below).
  const CachePathFault& fault() const { return fault_; }

 private:
  Step finish(bool success);

  Goal goal_ = Goal::Exclusive;
  const char* path_ = "";
  int32_t timeoutMs_ = 0;
  const CancelFlag* cancel_ = nullptr;
  timespec start_{};
  UniqueFd fd_;
  CachePathFault fault_;
  uint32_t nextDelayMs_ = 1;
  uint32_t retryMs_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool held_ = false;
};

// The exclusive lock on the cache file at `path`, creating the file (mode 0600 less the umask)
// and its parents when missing. A symbolic link at `path` is refused (errno ELOOP), never
// followed nor created through. timeoutMs < 0: no limit; 0: one attempt. Empty on failure. The lock
// is only returned on the file that `path` names once it is held (same device and inode): when the
// file was unlinked or replaced during the wait, it is opened (or created) and locked again,
// within the same deadline and cancellation. Sleeps between attempts: for threads of their own,
// never for pool tasks (LockWait).
// *fault (when given) says why no lock was returned (cache/cache_path.h): a call that failed,
// what stands at the path instead of a regular file, or nothing (the lock stayed held). A FIFO,
// a device, a socket or a file under /proc or /sys is refused, and what can be seen to be one
// is never opened.
LockHandle lockExclusive(const char* path, int32_t timeoutMs, const CancelFlag* cancel,
                         CachePathFault* fault = nullptr);

// True once no exclusive lock is held on the file `path` names (or no file is there); false
// when the lock stayed held for the whole timeout or the wait was cancelled. Never creates the
// file. Like lockExclusive, a wait that ends on a file the path no longer names starts over.
bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelFlag* cancel);

// True when some descriptor holds a shared or exclusive lock on the file at `path`.
bool probeLocked(const char* path);

}  // namespace tarvik
