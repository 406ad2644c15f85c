// The operating system under the core: every call that differs between Linux and Darwin (macOS)
// is made here, so that the rest of src/ is the same C++ on both. Linux keeps its fast paths
// (the coarse clock read without a system call, openat2, /proc, O_TMPFILE); Darwin gets its own
// form of each, or nothing where the call is only advice. Small and hot calls are inline here;
// the rest is in os.cc. Nothing here keeps state except where a comment says so.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#elif defined(__linux__)
#include <semaphore.h>
#else
#error "tarvik: src/os knows Linux and Darwin only"
#endif

namespace tarvik::os {

// The realtime clock as file systems stamp times from it: a file changed after this reading
// gets an mtime and ctime at or after it.
// Linux stamps from the coarse clock, read here without a system call. Darwin stamps from the
// fine clock, but its file systems keep less than it gives: APFS nanoseconds, HFS+ whole
// seconds, FAT and exFAT as little as two seconds. The reading is cut down to a two-second
// boundary there, so that a change stamped by any of them after the reading still compares at
// or after it; a reading that is early only makes more files look as if they may have changed.
inline int64_t fileClockNs() {
  struct timespec ts;
#if defined(__APPLE__)
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec & ~static_cast<time_t>(1)) * 1000000000;
#else
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
}

// The time fields of a stat result (struct timespec on both systems, under other names).
inline const struct timespec& mtimeOf(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}
inline const struct timespec& ctimeOf(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// An open flag that leaves the access time alone, or 0 where there is none. Linux refuses it
// with EPERM to a process that does not own the file: callers retry without it.
#if defined(O_NOATIME)
constexpr int kOpenNoAtime = O_NOATIME;
#else
constexpr int kOpenNoAtime = 0;
#endif

// Advice that `fd` is about to be read from `offset` to the end (length 0) or for `length`
// bytes. Only advice: failures are ignored.
void adviseSequential(int fd, off_t offset, off_t length);

// Reserves disk space for the first `length` bytes of `fd` without changing its size, so that
// writes up to there cannot run out of room. 0, or -1 with errno: ENOSPC, EDQUOT or EFBIG when
// there is no room, EOPNOTSUPP (or another errno) when the file system cannot reserve.
int reserveSpace(int fd, off_t length);

// Whether `fd` lies on a file system whose files the kernel makes up on reading (Linux's /proc,
// /sys and their kin: they stat as regular files and take writes as commands): its type in
// *type (0 for any other). False, with errno, when the file system cannot be asked.
bool kernelMadeUpFileSystem(int fd, uint32_t* type);

// Asks for huge pages behind [p, p + length) where the system has them; only advice.
inline void adviseHugePages(void* p, size_t length) {
#if defined(MADV_HUGEPAGE)
  (void)madvise(p, length, MADV_HUGEPAGE);
#else
  (void)p;
  (void)length;
#endif
}

// Whether the page holding `p` (which must be page-aligned) is in memory. False when the
// system cannot tell.
inline bool pageResident(const void* p) {
#if defined(__APPLE__)
  char in = 0;
  return mincore(p, 1, &in) == 0 && (in & MINCORE_INCORE) != 0;
#else
  unsigned char in = 0;
  return mincore(const_cast<void*>(p), 1, &in) == 0 && (in & 1) != 0;
#endif
}

// The last byte equal to `c` in [p, p + n), or null (memrchr where the C library has it).
inline const void* lastByte(const void* p, int c, size_t n) {
#if defined(__APPLE__)
  const unsigned char* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    if (b[--n] == static_cast<unsigned char>(c)) return b + n;
  }
  return nullptr;
#else
  return memrchr(p, c, n);
#endif
}

// The byte at `at`, read by the kernel on the process's behalf so that memory unmapped
// meanwhile reads as 0 instead of faulting (see base/peek.h).
uint8_t peekByte(const volatile uint8_t* at);

// The number of processors this process may run on (its affinity mask), or 0 where the system
// does not say.
int allowedCpuCount();

// Keeps the loaded image (shared object or bundle) that holds `inside` mapped until the process
// ends, even after the last environment that loaded it has gone: a retiring worker thread may
// still be returning through its code. Linux does it at link time (-z nodelete): nothing here.
void pinLoadedImage(const void* inside);

// The name of an errno value ("ENOENT"), or null for one this system does not name.
const char* errnoName(int errnum);

// Names the calling thread (top, ps and debuggers show it; Linux keeps 15 bytes of it).
void nameThisThread(const char* name);

// A counting semaphore for threads of one process with a wait that gives up. Linux: an unnamed
// POSIX semaphore. Darwin has none that works (sem_init fails there): a dispatch semaphore.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void post();
  // Takes one count, waiting up to `timeoutMs` for it. False when the time ran out.
  bool waitFor(uint32_t timeoutMs);

 private:
#if defined(__APPLE__)
  dispatch_semaphore_t sem_;
#else
  sem_t sem_;
#endif
};

// A condition variable whose timed waits take deadlines on the monotonic clock (the pool's
// timer): Linux sets the clock on the condition; Darwin, which cannot, waits for the time left.
void initMonotonicCond(pthread_cond_t* cond);
// pthread_cond_timedwait with `at` on CLOCK_MONOTONIC: 0, ETIMEDOUT or another error.
int waitMonotonicUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& at);

// Opens the directory at the absolute `path` without following a link in any of its
// components (openat2 with RESOLVE_NO_SYMLINKS), for descriptors that only name it. -1 with
// errno set when it cannot: ENOSYS where the system has no such open (Darwin, kernels before
// 5.6, sandboxes that filter it; asked once and remembered, by any thread).
int openDirectoryNoLinks(const char* path);

// Opens `path` only to name it (O_PATH; on Darwin an event-only descriptor, which needs no read
// permission and never waits). -1 with errno on failure.
int openToName(const char* path);

// The kernel's own absolute name of what `fd` refers to, into out[0..capacity): its length, or
// 0 when the system cannot vouch for one (no /proc, a deleted file, a name that does not fit).
// Null-terminated when it succeeds.
size_t pathOfFd(int fd, char* out, size_t capacity);

// A file without a name in the directory `dir`, open read-write with `mode`, which disappears
// if the process dies before nameUnnamed gives it one (O_TMPFILE). -1 with errno; EOPNOTSUPP
// (or EISDIR or EINVAL, as Linux file systems answer) where there are none, as on Darwin.
int openUnnamedIn(const char* dir, mode_t mode);
// Gives the unnamed file `fd` the name `path` (which must not exist). 0, or -1 with errno.
int nameUnnamed(int fd, const char* path);

}  // namespace tarvik::os
