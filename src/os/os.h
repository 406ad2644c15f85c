// The operating system under the core: every call that differs between Linux, Darwin (macOS)
// and Windows is made here, so that the rest of src/ is the same C++ on all three. Linux keeps
// its fast paths (the coarse clock read without a system call, openat2, /proc, O_TMPFILE);
// Darwin gets its own form of each, or nothing where the call is only advice. Windows (os/win.h,
// os/win.cc) gets the POSIX file calls the core makes, in the same shapes, over Win32 handles:
// descriptors are handles, paths UTF-8, errors errno values. Small and hot calls are inline here;
// the rest is in os.cc and win.cc. Nothing here keeps state except where a comment says so.
#pragma once

#if defined(_WIN32)
#include "os/win.h"
#else

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#elif defined(__linux__)
#include <semaphore.h>
#else
#error "tarvik: src/os knows Linux, Darwin and Windows only"
#endif

namespace tarvik::os {

// The file calls of the core, as the system has them (Windows has its own forms, os/win.h).
using FileStat = struct stat;
inline int open(const char* path, int flags, mode_t mode = 0) {
  return ::open(path, flags, mode);
}
inline int openAt(int dirFd, const char* name, int flags, mode_t mode = 0) {
  return ::openat(dirFd, name, flags, mode);
}
inline int close(int fd) {
  return ::close(fd);
}
inline ssize_t read(int fd, void* buffer, size_t n) {
  return ::read(fd, buffer, n);
}
inline ssize_t write(int fd, const void* data, size_t n) {
  return ::write(fd, data, n);
}
inline ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  return ::pread(fd, buffer, n, offset);
}
inline ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  return ::pwrite(fd, data, n, offset);
}
inline ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  return ::pwritev(fd, pieces, count, offset);
}
inline int fstat(int fd, FileStat* st) {
  return ::fstat(fd, st);
}
inline int stat(const char* path, FileStat* st) {
  return ::stat(path, st);
}
inline int lstat(const char* path, FileStat* st) {
  return ::lstat(path, st);
}
inline int fstatAt(int dirFd, const char* name, FileStat* st, int flags) {
  return ::fstatat(dirFd, name, st, flags);
}
inline int ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
inline off_t lseek(int fd, off_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}
inline int mkdir(const char* path, mode_t mode) {
  return ::mkdir(path, mode);
}
inline int unlink(const char* path) {
  return ::unlink(path);
}
inline int rename(const char* from, const char* to) {
  return ::rename(from, to);
}
inline int fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
// realpath into `out` (PATH_MAX bytes at least), or with out null a malloc'd result.
inline char* realpath(const char* path, char* out) {
  return ::realpath(path, out);
}
inline char* getcwd(char* out, size_t capacity) {
  return ::getcwd(out, capacity);
}
inline int processId() {
  return static_cast<int>(::getpid());
}
// flock(2): LOCK_SH, LOCK_EX or LOCK_UN, with LOCK_NB.
inline int flock(int fd, int op) {
  return ::flock(fd, op);
}
// Clears O_NONBLOCK on `fd` (a regular file's reads never wait either way).
inline void clearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
inline size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}
// The processors online, or 0 where the system does not say.
inline long onlineCpuCount() {
  return sysconf(_SC_NPROCESSORS_ONLN);
}
// Waits until `fd` (a non-blocking pipe or terminal) can be read, or written.
void waitReadable(int fd);
void waitWritable(int fd);

// Memory of its own mapping, read-write, zeroed; null when there is none. Parts of it may be
// given back from the front or the back (unmapPart); the rest is given back with unmapMemory.
inline void* mapMemory(size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
inline void unmapMemory(void* p, size_t length) {
  (void)munmap(p, length);
}
// Gives back [p, p + length) of a mapping (whole pages) at its front or back.
inline void unmapPart(void* p, size_t length) {
  (void)munmap(p, length);
}
// Whether the system can give back the front of a mapping (Windows cannot).
constexpr bool kCanTrimMappingFront = true;
// Faults in [p, p + length) (whole pages) for writing, or fails (EINVAL where the system has
// no such advice).
inline bool populateForWriting(void* p, size_t length) {
#if defined(MADV_POPULATE_WRITE)
  return madvise(p, length, MADV_POPULATE_WRITE) == 0;
#elif defined(__linux__)
  return madvise(p, length, 23) == 0;  // MADV_POPULATE_WRITE, which older headers lack
#else
  (void)p;
  (void)length;
  errno = EINVAL;
  return false;
#endif
}
// `size` bytes aligned to `alignment` from the C library's heap, released with freeAligned and
// resized with reallocAligned (which keeps no alignment promise beyond malloc's).
inline void* mallocAligned(size_t alignment, size_t size) {
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}
inline void freeAligned(void* p) {
  ::free(p);
}
inline void* reallocAligned(void* p, size_t size, size_t) {
  return ::realloc(p, size);
}

// Whether `c` separates names in a path: '/' (on Windows '\\' too).
constexpr bool isSeparator(char c) {
  return c == '/';
}
// The last separator in the NUL-terminated `path`, or null.
inline const char* lastSeparator(const char* path) {
  return std::strrchr(path, '/');
}

// The length of the root at the start of an absolute path ("/"), or 0 for a relative one.
inline size_t rootLength(const char* path, size_t length) {
  return length > 0 && path[0] == '/' ? 1 : 0;
}

// The Node (libuv) errno value of an errno value: its negation on POSIX.
inline int uvErrno(int errnum) {
  return -errnum;
}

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

// What a Semaphore (below) holds. Linux: an unnamed POSIX semaphore. Darwin has none that
// works (sem_init fails there): a dispatch semaphore.
#if defined(__APPLE__)
using SemaphoreHandle = dispatch_semaphore_t;
#else
using SemaphoreHandle = sem_t;
#endif

}  // namespace tarvik::os

#endif  // !_WIN32

// The same on every system (os.cc, win.cc, errno_name.cc).
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace tarvik::os {

// Nanoseconds from now until `at` on the monotonic clock: 0 or less once it has passed. For the
// systems whose condition waits cannot take a monotonic deadline themselves.
inline int64_t monotonicNsUntil(const struct timespec& at) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<int64_t>(at.tv_sec) - now.tv_sec) * 1000000000 + (at.tv_nsec - now.tv_nsec);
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

// A counting semaphore for threads of one process with a wait that gives up.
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
  SemaphoreHandle sem_;
};

// A condition variable whose timed waits take deadlines on the monotonic clock (the pool's
// timer): Linux sets the clock on the condition; Darwin and Windows, which cannot, wait for the
// time left.
void initMonotonicCond(pthread_cond_t* cond);
// pthread_cond_timedwait with `at` on CLOCK_MONOTONIC: 0, ETIMEDOUT or another error.
int waitMonotonicUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& at);

// Opens the directory at the absolute `path` without following a link in any of its
// components (openat2 with RESOLVE_NO_SYMLINKS), for descriptors that only name it. -1 with
// errno set when it cannot: ENOSYS where the system has no such open (Darwin, Windows, kernels
// before 5.6, sandboxes that filter it; asked once and remembered, by any thread).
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
// (or EISDIR or EINVAL, as Linux file systems answer) where there are none, as on Darwin and
// Windows.
int openUnnamedIn(const char* dir, mode_t mode);
// Gives the unnamed file `fd` the name `path` (which must not exist). 0, or -1 with errno.
int nameUnnamed(int fd, const char* path);

}  // namespace tarvik::os
