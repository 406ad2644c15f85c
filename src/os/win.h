// The operating system under the core on Windows (os/os.h includes it there, and nothing else
// does): the POSIX file calls the core makes, in the shapes the core knows, over Win32, as
// libuv's src/win does for Node. So that the core stays one C++ for every system:
// - a descriptor is a Win32 handle, held in an int (Windows keeps handle values within 32 bits
//   so that 32-bit and 64-bit processes can share them); -1 is INVALID_HANDLE_VALUE;
// - paths are UTF-8 with '/' or '\' between names, made UTF-16 and long (\\?\) for each call;
// - a failure sets errno to the POSIX value of the Windows error, as libuv maps them;
// - stat fields: st_dev is the volume serial number, st_ino the file ID (FileIdInfo), st_mtim
//   the last-write time and st_ctim the change time (NTFS keeps 100 ns);
// - flock locks one byte at an offset no file reaches (Windows locks are mandatory: a locked
//   range cannot be read through another handle), so readers of the file never meet it.
// <windows.h> stays in win.cc: its macros (min, max, ERROR, ...) are kept out of the core.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Open flags the Windows C library lacks; values of their own beside its _O_* bits.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // no handle of ours is inherited: each is made non-inheritable
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // a file open never waits for a writer on Windows
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x00200000
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x00400000
#endif
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x100
#endif
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
// errno values the Windows C library has no number for (Winsock's numbers for them).
#ifndef EDQUOT
#define EDQUOT 10069
#endif
#ifndef ESTALE
#define ESTALE 10070
#endif

// The gather-write pieces of pwritev.
struct iovec {
  void* iov_base;
  size_t iov_len;
};

namespace tarvik::os {

// What the core reads of a stat result, under POSIX's names.
struct FileStat {
  uint64_t st_dev = 0;  // volume serial number
  uint64_t st_ino = 0;  // file ID (a 128-bit one folded to 64 bits)
  uint32_t st_mode = 0;
  uint32_t st_nlink = 0;
  int64_t st_size = 0;
  struct timespec st_atim = {};
  struct timespec st_mtim = {};  // last write
  struct timespec st_ctim = {};  // change (attributes, names, contents)
};

int open(const char* path, int flags, mode_t mode = 0);
int openAt(int dirFd, const char* name, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buffer, size_t n);
ssize_t write(int fd, const void* data, size_t n);
ssize_t pread(int fd, void* buffer, size_t n, off_t offset);
ssize_t pwrite(int fd, const void* data, size_t n, off_t offset);
ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset);
int fstat(int fd, FileStat* st);
int stat(const char* path, FileStat* st);
int lstat(const char* path, FileStat* st);
int fstatAt(int dirFd, const char* name, FileStat* st, int flags);
int ftruncate(int fd, off_t length);
off_t lseek(int fd, off_t offset, int whence);
int mkdir(const char* path, mode_t mode);
int unlink(const char* path);
// Replaces `to` (MoveFileEx with MOVEFILE_REPLACE_EXISTING).
int rename(const char* from, const char* to);
// Only the owner-write bit means anything: without it the file is read-only.
int fchmod(int fd, mode_t mode);
// The final path ("C:/dir/name", '/' between names, no \\?\), into `out` (kPathCapacity bytes,
// 4096) or, with out null, malloc'd.
char* realpath(const char* path, char* out);
char* getcwd(char* out, size_t capacity);
int processId();
int flock(int fd, int op);
inline void clearNonBlocking(int) {}
size_t pageSize();
long onlineCpuCount();
void waitReadable(int fd);
void waitWritable(int fd);

void* mapMemory(size_t length);
void unmapMemory(void* p, size_t length);
// Only the back of a mapping can be given back (decommitted) on Windows.
void unmapPart(void* p, size_t length);
constexpr bool kCanTrimMappingFront = false;
inline bool populateForWriting(void*, size_t) {
  errno = EINVAL;
  return false;
}
// The C library's heap, aligned as malloc aligns (16 bytes): memory from here is released with
// free() wherever it goes, which _aligned_malloc's would not allow. The 64 bytes asked for
// are only for speed.
inline void* mallocAligned(size_t, size_t size) {
  return ::malloc(size);
}
inline void freeAligned(void* p) {
  ::free(p);
}
inline void* reallocAligned(void* p, size_t size, size_t) {
  return ::realloc(p, size);
}

// The Node (libuv) errno value of an errno value: libuv's own numbers on Windows (-4058 for
// ENOENT), which util.getSystemErrorName knows there.
int uvErrno(int errnum);

// The errno value of a Windows error code (GetLastError), as libuv maps them.
int errnoOfWindowsError(unsigned long error);

// The realtime clock as file systems stamp times from it: NTFS keeps 100 ns but stamps from
// the system time of the last clock tick (GetSystemTimeAsFileTime), which this reads; a precise
// reading could be ahead of a stamp made later in the same tick. Cut down to a two-second
// boundary, as FAT and exFAT keep no finer (as on Darwin): a reading that is early only makes
// more files look as if they may have changed.
int64_t fileClockNs();

inline const struct timespec& mtimeOf(const FileStat& st) {
  return st.st_mtim;
}
inline const struct timespec& ctimeOf(const FileStat& st) {
  return st.st_ctim;
}

constexpr int kOpenNoAtime = 0;
void adviseSequential(int fd, off_t offset, off_t length);
int reserveSpace(int fd, off_t length);
bool kernelMadeUpFileSystem(int fd, uint32_t* type);
inline void adviseHugePages(void*, size_t) {}
inline bool pageResident(const void*) {
  return false;
}
inline const void* lastByte(const void* p, int c, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    if (b[--n] == static_cast<unsigned char>(c)) return b + n;
  }
  return nullptr;
}

// What a Semaphore (os.h) holds: a Win32 semaphore's HANDLE.
using SemaphoreHandle = void*;

// Whether `c` separates names in a path: '/' or '\\'.
constexpr bool isSeparator(char c) {
  return c == '/' || c == '\\';
}
// The last separator in the NUL-terminated `path`, or null.
inline const char* lastSeparator(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  return last;
}

// The length of the root at the start of an absolute path: 3 for "C:/" or "C:\", the
// "//server/share/" prefix of a UNC path, 0 when `path` is not absolute.
size_t rootLength(const char* path, size_t length);

}  // namespace tarvik::os
