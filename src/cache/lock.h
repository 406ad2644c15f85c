// Cache files are their own lock files: advisory flock locks on the cache file, polled with a
// back-off and a deadline, abandoned through a CancelFlag. Pool threads, except probeLocked,
// which the JavaScript thread calls. Paths are NUL-terminated bytes.
#pragma once

#include <cstdint>

#include "cache/cache.h"
#include "cache/cache_path.h"

namespace tarvik {

enum class LockKind { Shared, Exclusive };

// Sleeps `ms` milliseconds in full, resuming after signals.
void sleepMs(uint32_t ms);

// Polls flock(kind | LOCK_NB) with waits of 1, 2, 4, 8, 16, 25, 25, ... ms until it succeeds
// (0), the timeout (> 0 ms) runs out, `cancel` fires, or flock fails otherwise (-1).
int flockWait(int fd, LockKind kind, int32_t timeoutMs, const CancelFlag* cancel);

// The exclusive lock on the cache file at `path`, creating the file (mode 0600 less the umask)
// and its parents when missing. A symbolic link at `path` is refused (errno ELOOP), never
// followed nor created through. timeoutMs < 0: no limit; 0: one attempt. Empty on failure. The lock
// is only returned on the file that `path` names once it is held (same device and inode): when the
// file was unlinked or replaced during the wait, it is opened (or created) and locked again,
// within the same deadline and cancellation.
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
