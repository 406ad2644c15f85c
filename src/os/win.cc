// Windows forms of the calls in os/win.h. Handles are opened sharing read, write and delete,
// as libuv opens them, so that other processes may rename over or delete a file tarvik reads.
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "os/os.h"

namespace tarvik::os {
namespace {

// Answers POSIX-shaped calls for files, memory, clocks, locks and threads with Win32 ones. A
// descriptor is a handle cast to int, so nothing has to be looked up between the two. Incoming
// UTF-8 paths pass through longPath, or pathAt when they hang on a directory descriptor, and then
// reach CreateFileW, often by way of openWide or statWide. Names that Windows reports travel back
// through finalPath and plainPathOf. Win32 failures go through errnoOfWindowsError into errno,
// with -1 or null returned. The page size and the address of SetThreadDescription are looked up
// once and kept in function statics.
HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}
// Windows handles carry 32 significant bits, so the cast to int loses nothing and the sign
// extension in handleOf restores the same handle. INVALID_HANDLE_VALUE becomes -1, the POSIX sign
// of failure.
int fdOf(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(h));
}

// Returns -1 so that a caller can set errno and leave in one statement. Callers that return bool
// write fail() == 0, which is false with errno set.
int failWith(DWORD error) {
  errno = errnoOfWindowsError(error);
  return -1;
}
// Must run directly after the failed call: another Win32 call in between may replace the thread's
// last error.
int fail() {
  return failWith(GetLastError());
}

// Nanoseconds since 1970 of a FILETIME-style count of 100 ns since 1601.
constexpr int64_t kEpochDifference100ns = 116444736000000000LL;
// Division truncates toward zero, so a time before 1970 leaves a negative remainder, which is
// moved into range. One tick before the epoch gives sec 0 and rem -1, which become sec -1 and rem
// 9999999: tv_sec -1, tv_nsec 999999900.
struct timespec timespecOf(LARGE_INTEGER t) {
  int64_t ticks = t.QuadPart - kEpochDifference100ns;
  int64_t sec = ticks / 10000000;
  int64_t rem = ticks % 10000000;
  if (rem < 0) rem += 10000000, sec -= 1;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

// UTF-8 to UTF-16. False (errno EINVAL) for bytes that are no UTF-8.
bool widen(const char* text, size_t length, std::wstring& out) {
  out.clear();
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered before the
  // call.
  if (length == 0) return true;
  // The first call only measures and checks; the second, at line end of the resize, fills a buffer
  // of just that size. The length goes in as an int, and no terminator is counted because the
  // length is explicit.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length),
                              nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return false;
  }
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), n);
  return true;
}

// UTF-16 to UTF-8 into out[0..capacity), NUL-terminated: its length, or 0 when it does not fit.
size_t narrow(const wchar_t* text, size_t length, char* out, size_t capacity) {
  // Empty text also returns 0, the same answer as text that does not fit, so callers that take 0
  // for failure refuse both.
  if (length == 0) {
    if (capacity == 0) return 0;
    out[0] = '\0';
    return 0;
  }
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  // The comparison is >= because the terminator needs a byte too: 3 bytes of text fit a capacity
  // of 4, while 4 bytes do not.
  if (n <= 0 || static_cast<size_t>(n) >= capacity) return 0;
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out, n, nullptr, nullptr);
  out[n] = '\0';
  return static_cast<size_t>(n);
}

// Drops "." and applies ".." to the names after `keep` characters of an absolute path made
// of '\'-separated names (\\?\ paths are taken literally by Windows: nothing else does it).
void normalizeNames(std::wstring& p, size_t keep) {
  std::wstring out = p.substr(0, keep);
  size_t i = keep;
  // The bound is <= so that a trailing separator is handled as one last empty name; after the
  // final name i becomes size + 1 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find(L'\\', i);
    if (j == std::wstring::npos) j = p.size();
    std::wstring name = p.substr(i, j - i);
    // Doubled and trailing separators give empty names, which vanish here together with ".".
    if (name.empty() || name == L".") {
    } else if (name == L"..") {
      size_t cut = out.find_last_of(L'\\');
      if (cut != std::wstring::npos && cut >= keep) out.resize(cut);
    } else {
      if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
      out += name;
    }
    i = j + 1;
  }
  if (out.size() < keep) out = p.substr(0, keep);
  p.swap(out);
}

// A UTF-8 path as a long UTF-16 one for the Win32 calls: made absolute against the working
// directory (GetFullPathNameW, which also applies "." and "..") and given the \\?\ prefix that
// lifts the 260-character limit.
bool longPath(const char* path, std::wstring& out) {
  std::wstring wide;
  if (!widen(path, std::strlen(path), wide)) return false;
  // POSIX answers ENOENT for an empty path; it is settled before GetFullPathNameW sees it.
  if (wide.empty()) {
    errno = ENOENT;
    return false;
  }
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // A path that already has the prefix is passed on literally, with any "." or ".." in it left
  // alone.
  if (wide.rfind(L"\\\\?\\", 0) == 0) {
    out.swap(wide);
    return true;
  }
  // The first call returns a size that counts the terminator, the second a length that does not:
  // for C:\a they are 5 and 4. The resize below drops the spare character, which would otherwise
  // end up inside the path.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail() == 0;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0) return fail() == 0;
  full.resize(n);
  // A network path trades its two leading backslashes for the UNC form: \\server\share\a becomes
  // \\?\UNC\server\share\a, while C:\a becomes \\?\C:\a.
  if (full.rfind(L"\\\\", 0) == 0) {
    out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    out = L"\\\\?\\" + full;
  }
  return true;
}

// The final path of an open handle as Windows names it (\\?\C:\dir).
bool finalPath(HANDLE h, std::wstring& out) {
  wchar_t small[MAX_PATH + 1];
  DWORD n = GetFinalPathNameByHandleW(h, small, MAX_PATH + 1, FILE_NAME_NORMALIZED);
  if (n == 0) return fail() == 0;
  // A result up to MAX_PATH is the length of a name that fitted; a larger one is the room the name
  // needs, and nothing usable is in the buffer.
  if (n <= MAX_PATH) {
    out.assign(small, n);
    return true;
  }
  // The size asked for counts the terminator (wine's leaves it out): one more, and again while
  // the path grows.
  for (int attempt = 0; attempt < 4; ++attempt) {
    out.assign(static_cast<size_t>(n) + 1, L'\0');
    DWORD m = GetFinalPathNameByHandleW(h, out.data(), n + 1, FILE_NAME_NORMALIZED);
    if (m == 0) return fail() == 0;
    // For a name of 300 characters Windows first answers 301, the buffer gets 302 and m is 300,
    // which fits. If m is larger than n, the name grew between the calls, so the loop asks again
    // with the new size.
    if (m <= n) {
      out.resize(m);
      return true;
    }
    n = m;
  }
  errno = ENAMETOOLONG;
  return false;
}

// `name` under the directory open on `dirFd` (or the working directory for AT_FDCWD), or
// `name` itself when it is absolute.
bool pathAt(int dirFd, const char* name, std::wstring& out) {
  const size_t length = std::strlen(name);
  // An absolute name ignores dirFd, as with openat, so the descriptor need not be valid in that
  // case.
  if (dirFd == AT_FDCWD || rootLength(name, length) != 0) return longPath(name, out);
  std::wstring base;
  // The directory's current name is asked for on each call, so a directory renamed since it was
  // opened is still found. The name is then resolved as text, not relative to the handle.
  if (!finalPath(handleOf(dirFd), base)) return false;
  std::wstring rel;
  if (!widen(name, length, rel)) return false;
  for (auto& c : rel) {
    if (c == L'/') c = L'\\';
  }
  // \\?\C:\ or \\?\UNC\server\share\ stay whatever the names do.
  size_t keep = base.rfind(L"\\\\?\\UNC\\", 0) == 0 ? base.find(L'\\', base.find(L'\\', 8) + 1) : 7;
  // The 7 above is the length of \\?\C:\. For \\?\UNC\srv\share\dir the two searches stop at index
  // 17, the separator after the share. A share root with no separator after it gives npos, and
  // then the whole base is kept.
  if (keep == std::wstring::npos || keep > base.size()) keep = base.size();
  out = base + L"\\" + rel;
  normalizeNames(out, keep);
  return true;
}

// Deletion must be shared as well as reading and writing, because Windows counts a rename over an
// open file as deleting it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Symbolic links and junctions count as links. Other reparse points, such as placeholders of cloud
// storage, stay ordinary files or directories to callers.
bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Whether the handle, opened on a reparse point itself, is on a link.
bool handleIsLink(HANDLE h) {
  // The handle must come from an open with FILE_FLAG_OPEN_REPARSE_POINT; otherwise Windows has
  // followed the link and the target's attributes are seen. A failed query answers false.
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag.ReparseTag);
}

// Some POSIX refusals cannot be asked of CreateFileW, so they are checked on the opened handle.
// Each such refusal closes the handle before returning, and errno is set after CloseHandle so that
// the close cannot disturb it.
int openWide(const std::wstring& path, int flags, mode_t mode) {
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
      break;
  }
  // Append access without general write access makes Windows put each write at the current end of
  // the file. GENERIC_WRITE has to go, since it includes the right to write anywhere and would
  // undo this. Read access from O_RDWR stays.
  if (flags & O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
  DWORD disposition = OPEN_EXISTING;
  // The exclusive case is tested first, so O_CREAT with O_EXCL and O_TRUNC fails on an existing
  // file instead of emptying it.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = FILE_FLAG_BACKUP_SEMANTICS;  // directories open too
  // Of the mode, the owner's write bit is the one used: creating with 0444 marks the file
  // read-only, with 0644 it does not. The handle that creates a read-only file can still write to
  // it.
  if ((flags & O_CREAT) && !(mode & 0200)) attributes |= FILE_ATTRIBUTE_READONLY;
  // Makes CreateFileW open a link itself rather than its target, which the handleIsLink check
  // further down depends on.
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                         attributes | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A directory opened for writing: POSIX says EISDIR.
    if (error == ERROR_ACCESS_DENIED && (access & GENERIC_WRITE)) {
      DWORD a = GetFileAttributesW(path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
      }
    }
    return failWith(error);
  }
  // A folder opens with write access too (backup semantics): POSIX refuses it.
  if (access & (GENERIC_WRITE | FILE_APPEND_DATA)) {
    FILE_STANDARD_INFO info;
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.Directory) {
      CloseHandle(h);
      errno = EISDIR;
      return -1;
    }
  }
  // Comes before the O_DIRECTORY check, so a link to a directory answers ELOOP here and not
  // ENOTDIR.
  if ((flags & O_NOFOLLOW) && handleIsLink(h)) {
    CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  // Backup semantics let files and directories open alike, so the kind has to be asked of the
  // handle. A query that fails is refused as ENOTDIR too.
  if (flags & O_DIRECTORY) {
    FILE_STANDARD_INFO info;
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) || !info.Directory) {
      CloseHandle(h);
      errno = ENOTDIR;
      return -1;
    }
  }
  return fdOf(h);
}

int statWide(const std::wstring& path, FileStat* st, bool follow) {
  // Asking for attributes alone needs no right to read the data, and succeeds even while another
  // process holds the file without sharing it.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  int rc = os::fstat(fdOf(h), st);
  // The errno of fstat is kept across the link query and CloseHandle and put back at the end.
  int error = errno;
  // fstat reports a link opened as itself as a plain file or directory, so the mode is replaced
  // here. The other fields keep describing the link, not its target.
  if (rc == 0 && !follow && handleIsLink(h)) st->st_mode = S_IFLNK | 0777;
  CloseHandle(h);
  errno = error;
  return rc;
}

}  // namespace

// Several Windows errors share one errno, so the original code cannot be recovered from errno
// afterwards. Callers for which an error means something else test it before coming here: read
// takes a broken pipe as the end of input, and flock turns a lock conflict into EWOULDBLOCK
// instead of EBUSY.
int errnoOfWindowsError(unsigned long error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_INVALID_REPARSE_DATA:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
      return EDQUOT;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_INVALID_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_FLAGS:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:
      return EISDIR;  // what reading a directory's handle answers, as libuv maps it
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_DOMAIN_INFO:
      return ELOOP;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_NOACCESS:
      return EFAULT;
    case ERROR_SEEK_ON_DEVICE:
      return ESPIPE;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      return ENXIO;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    // An error with no entry above becomes EIO, so a failure still leaves a nonzero errno.
    default:
      return EIO;
  }
}

// Windows errno values cannot simply be negated as on POSIX, because libuv has its own numbers
// here: ENOENT is 2 in the C runtime but -4058 in libuv.
int uvErrno(int errnum) {
  // libuv's numbers on Windows (uv/errno.h), for the codes errnoName names.
  switch (errnum) {
    case EPERM:
      return -4048;
    case ENOENT:
      return -4058;
    case EINTR:
      return -4072;
    case EIO:
      return -4070;
    case ENXIO:
      return -4033;
    case EBADF:
      return -4083;
    case EAGAIN:
      return -4088;
    case ENOMEM:
      return -4057;
    case EACCES:
      return -4092;
    case EFAULT:
      return -4074;
    case EBUSY:
      return -4082;
    case EEXIST:
      return -4075;
    case EXDEV:
      return -4037;
    case ENODEV:
      return -4059;
    case ENOTDIR:
      return -4052;
    case EISDIR:
      return -4068;
    case EINVAL:
      return -4071;
    case ENFILE:
      return -4061;
    case EMFILE:
      return -4066;
    case ETXTBSY:
      return -4038;
    case EFBIG:
      return -4036;
    case ENOSPC:
      return -4055;
    case ESPIPE:
      return -4041;
    case EROFS:
      return -4043;
    case EMLINK:
      return -4032;
    case EPIPE:
      return -4047;
    // The Windows C runtime gives ENOTSUP and EOPNOTSUPP different values, so both need a label;
    // the same holds for EAGAIN and EWOULDBLOCK.
    case ENOTSUP:
    case EOPNOTSUPP:
      return -4049;
    case ELOOP:
      return -4067;
    case ENAMETOOLONG:
      return -4064;
    case ENOTEMPTY:
      return -4051;
    case ENOSYS:
      return -4054;
    case ETIMEDOUT:
      return -4039;
    case ECANCELED:
      return -4081;
    case EOVERFLOW:
      return -4026;
    case EWOULDBLOCK:
      return -4088;
    default:
      return -4094;  // UV_UNKNOWN
  }
}

int open(const char* path, int flags, mode_t mode) {
  std::wstring wide;
  if (!longPath(path, wide)) return -1;
  return openWide(wide, flags, mode);
}

int openAt(int dirFd, const char* name, int flags, mode_t mode) {
  std::wstring wide;
  if (!pathAt(dirFd, name, wide)) return -1;
  return openWide(wide, flags, mode);
}

int close(int fd) {
  return CloseHandle(handleOf(fd)) ? 0 : fail();
}

ssize_t read(int fd, void* buffer, size_t n) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Without the cap of 1 GiB a request of exactly 4 GiB would be
  // cut to 0 and its result would look like the end of the file. Large requests therefore come
  // back short and callers must go on from there.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (ReadFile(handleOf(fd), buffer, want, &got, nullptr)) return static_cast<ssize_t>(got);
  DWORD error = GetLastError();
  // The writer of a pipe has gone, or the end of the file: the end of the input.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return failWith(error);
}

ssize_t write(int fd, const void* data, size_t n) {
  DWORD put = 0;
  // The same 1 GiB cap as in read: a larger buffer is written in part, and the return value tells
  // how far it got.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (WriteFile(handleOf(fd), data, want, &put, nullptr)) return static_cast<ssize_t>(put);
  return fail();
}

ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  HANDLE h = handleOf(fd);
  // Reads by position are for files: a pipe would be drained instead (see fs/fs.h).
  if (GetFileType(h) != FILE_TYPE_DISK) {
    errno = ESPIPE;
    return -1;
  }
  OVERLAPPED at = {};
  // The 64-bit offset is split over two 32-bit fields: 0x100000010 becomes Offset 0x10 and
  // OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (ReadFile(h, buffer, want, &got, &at)) return static_cast<ssize_t>(got);
  DWORD error = GetLastError();
  // Windows reports a positioned read at or past the end as an error; POSIX callers expect 0
  // bytes.
  if (error == ERROR_HANDLE_EOF) return 0;
  return failWith(error);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD put = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (WriteFile(handleOf(fd), data, want, &put, &at)) return static_cast<ssize_t>(put);
  return fail();
}

// Done as one pwrite after another, so the pieces do not land as a single atomic write. With
// pieces of 10 and 20 bytes at offset 100, the second starts at 110.
ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    size_t left = pieces[i].iov_len;
    while (left > 0) {
      ssize_t n = pwrite(fd, p, left, offset + total);
      // Bytes already written win over the error: the count so far is returned, and the caller
      // meets the error when it tries the rest. -1 means that nothing was written.
      if (n < 0) return total > 0 ? total : -1;
      // Without this a write that makes no progress would repeat forever.
      if (n == 0) return total;
      p += n;
      left -= static_cast<size_t>(n);
      total += n;
    }
  }
  return total;
}

// The result is zeroed first, so fields that are not set below read as 0, including most of them
// for a console or a pipe.
int fstat(int fd, FileStat* st) {
  HANDLE h = handleOf(fd);
  *st = FileStat();
  DWORD type = GetFileType(h);
  // FILE_TYPE_UNKNOWN is also a valid answer, so the last error has to tell a bad handle from an
  // odd one.
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail();
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    st->st_mode = (type == FILE_TYPE_CHAR ? S_IFCHR : S_IFIFO) | 0666;
    st->st_nlink = 1;
    return 0;
  }
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return fail();
  }
  FILE_ID_INFO id;
  // Not every file system answers FileIdInfo; the branch below then uses the older 64-bit file
  // index. When the high half of the ID is 0, st_ino is simply the low half; otherwise both halves
  // are mixed, so the inode number cannot be turned back into a file ID.
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, 8);
    std::memcpy(&high, id.FileId.Identifier + 8, 8);
    st->st_dev = id.VolumeSerialNumber;
    // NTFS file IDs fit the low half; ReFS uses the whole 128 bits.
    st->st_ino = low ^ (high * 0x9E3779B97F4A7C15ULL);
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return fail();
    st->st_dev = info.dwVolumeSerialNumber;
    st->st_ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  const bool directory = standard.Directory || (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // The read-only attribute is the one permission reported, matching what fchmod can set. Execute
  // bits are not set for files.
  const mode_t perm = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  st->st_mode = directory ? (S_IFDIR | 0777) : (S_IFREG | perm);
  st->st_nlink = standard.NumberOfLinks;
  st->st_size = directory ? 0 : standard.EndOfFile.QuadPart;
  st->st_atim = timespecOf(basic.LastAccessTime);
  st->st_mtim = timespecOf(basic.LastWriteTime);
  // ChangeTime moves when data or metadata change, as a POSIX ctime does; it is not the creation
  // time.
  st->st_ctim = timespecOf(basic.ChangeTime);
  return 0;
}

int stat(const char* path, FileStat* st) {
  std::wstring wide;
  if (!longPath(path, wide)) return -1;
  return statWide(wide, st, true);
}

int lstat(const char* path, FileStat* st) {
  std::wstring wide;
  if (!longPath(path, wide)) return -1;
  return statWide(wide, st, false);
}

int fstatAt(int dirFd, const char* name, FileStat* st, int flags) {
  std::wstring wide;
  if (!pathAt(dirFd, name, wide)) return -1;
  return statWide(wide, st, (flags & AT_SYMLINK_NOFOLLOW) == 0);
}

int ftruncate(int fd, off_t length) {
  // Sets the end through the handle's information and leaves the file pointer where it is;
  // SetEndOfFile would have needed a seek first.
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &info, sizeof info) ? 0
                                                                                         : fail();
}

off_t lseek(int fd, off_t offset, int whence) {
  LARGE_INTEGER move;
  move.QuadPart = offset;
  LARGE_INTEGER at;
  // A whence other than SEEK_CUR or SEEK_END counts as SEEK_SET.
  DWORD method = whence == SEEK_CUR ? FILE_CURRENT : whence == SEEK_END ? FILE_END : FILE_BEGIN;
  if (!SetFilePointerEx(handleOf(fd), move, &at, method)) return fail();
  return static_cast<off_t>(at.QuadPart);
}

// The mode is ignored: the new directory takes its access rights from its parent.
int mkdir(const char* path, mode_t) {
  std::wstring wide;
  if (!longPath(path, wide)) return -1;
  return CreateDirectoryW(wide.c_str(), nullptr) ? 0 : fail();
}

int unlink(const char* path) {
  std::wstring wide;
  if (!longPath(path, wide)) return -1;
  // DeleteFileW refuses directories and read-only files with an access error, which arrives as
  // EACCES. A read-only file needs fchmod with the write bit first.
  return DeleteFileW(wide.c_str()) ? 0 : fail();
}

int rename(const char* from, const char* to) {
  std::wstring a;
  std::wstring b;
  if (!longPath(from, a) || !longPath(to, b)) return -1;
  // Replacing must be asked for, since a plain move fails when the target exists. Copying is not
  // allowed, so a move to another volume fails with EXDEV as POSIX rename does. Write-through
  // holds the return until the move has reached the disk.
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : fail();
}

int fchmod(int fd, mode_t mode) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handleOf(fd), FileBasicInfo, &basic, sizeof basic)) {
    return fail();
  }
  DWORD attributes = basic.FileAttributes;
  // The owner's write bit decides alone: 0644 clears the attribute and 0444 sets it.
  if (mode & 0200) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // Skips the write when nothing changes, so a handle without the right to set attributes succeeds
  // as well.
  if (attributes == basic.FileAttributes) return 0;
  std::memset(&basic, 0, sizeof basic);  // zero times: left as they are
  // Zero attributes would mean "leave unchanged" to Windows. A file whose one attribute was
  // read-only comes down to 0, so FILE_ATTRIBUTE_NORMAL has to stand in for none.
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(handleOf(fd), FileBasicInfo, &basic, sizeof basic) ? 0 : fail();
}

namespace {

// A final path (\\?\C:\a, \\?\UNC\server\share\a) as the add-on names paths: C:/a,
// //server/share/a.
size_t plainPathOf(const std::wstring& final, char* out, size_t capacity) {
  // The longer UNC prefix is tested first because it also begins with \\?\. \\?\UNC\srv\share\a
  // loses 8 characters, gains two backslashes and ends as //srv/share/a. The result can be given
  // back to open, since longPath turns the slashes again.
  std::wstring p = final;
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    p = L"\\\\" + p.substr(8);
  } else if (p.rfind(L"\\\\?\\", 0) == 0) {
    p = p.substr(4);
  }
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  return narrow(p.data(), p.size(), out, capacity);
}

}  // namespace

char* realpath(const char* path, char* out) {
  std::wstring wide;
  if (!longPath(path, wide)) return nullptr;
  // Opened without the reparse flag, so links are followed and the handle's final name is the
  // resolved one. The path must exist.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail();
    return nullptr;
  }
  std::wstring final;
  bool ok = finalPath(h, final);
  CloseHandle(h);
  if (!ok) return nullptr;
  constexpr size_t kCapacity = 4096;
  // A caller's buffer is filled as if it held kCapacity bytes, so it must be at least that large.
  // With `out` null the result belongs to the caller, who frees it.
  char* target = out != nullptr ? out : static_cast<char*>(std::malloc(kCapacity));
  if (target == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (plainPathOf(final, target, kCapacity) == 0) {
    if (out == nullptr) std::free(target);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return target;
}

char* getcwd(char* out, size_t capacity) {
  wchar_t buffer[32768];
  DWORD n = GetCurrentDirectoryW(32768, buffer);
  if (n == 0 || n >= 32768) {
    fail();
    return nullptr;
  }
  std::wstring p(buffer, n);
  if (p.size() > 3 && p.back() == L'\\') p.pop_back();
  if (plainPathOf(p, out, capacity) == 0) {
    errno = ERANGE;
    return nullptr;
  }
  return out;
}

int processId() {
  return static_cast<int>(GetCurrentProcessId());
}

int flock(int fd, int op) {
  // One byte at the far end of the offsets, which no read or write of the file reaches.
  OVERLAPPED at = {};
  // Windows enforces byte locks against reads and writes of the locked range, whereas flock is
  // only advisory. Locking a byte at 0x7FFFFFFFFFFFFFFE keeps the contents usable by others.
  // Processes exclude each other only while they lock this same byte.
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  HANDLE h = handleOf(fd);
  if (op & LOCK_UN) {
    if (UnlockFileEx(h, 0, 1, 0, &at)) return 0;
    // Releasing a lock that is not held succeeds, as flock does.
    if (GetLastError() == ERROR_NOT_LOCKED) return 0;
    return fail();
  }
  // Without LOCK_EX the lock is shared; LOCK_SH is not tested itself.
  DWORD flags = (op & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (op & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(h, flags, 0, 1, 0, &at)) return 0;
  DWORD error = GetLastError();
  // Contention is caught before the general table, which would make it EBUSY, so callers can test
  // for EWOULDBLOCK as on POSIX.
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return failWith(error);
}

size_t pageSize() {
  // Asked once; the initialisation of a function static is thread-safe.
  static const size_t page = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return page;
}

long onlineCpuCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<long>(info.dwNumberOfProcessors);
}

// Handles of ours never answer EAGAIN; one handed over by the caller might (a pipe in
// PIPE_NOWAIT mode): it is polled.
void waitReadable(int) {
  Sleep(1);
}
void waitWritable(int) {
  Sleep(1);
}

// Reserves and commits in one step; committed pages start out zeroed, and failure is null, as the
// contract in os.h wants.
void* mapMemory(size_t length) {
  return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// MEM_RELEASE demands a size of 0 and the exact address that mapMemory returned, so the length is
// ignored and the whole region goes at once.
void unmapMemory(void* p, size_t) {
  (void)VirtualFree(p, 0, MEM_RELEASE);
}

// Gives back the memory but keeps the addresses reserved, so unmapMemory on the original start
// still works later. `length` must not be 0: at the start of a region Windows would then decommit
// all of it.
void unmapPart(void* p, size_t length) {
  (void)VirtualFree(p, length, MEM_DECOMMIT);
}

int64_t fileClockNs() {
  // The coarse system time (as of the last clock tick), which NTFS stamps with: the precise
  // time can be ahead of a stamp made later within the same tick.
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  LARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = static_cast<LONG>(ft.dwHighDateTime);
  struct timespec ts = timespecOf(t);
  // Cut down to an even second, because FAT keeps write times in two-second steps: a reading of
  // 1001.7 s becomes 1000 s, not later than a stamp rounded down to 1000.
  return static_cast<int64_t>(ts.tv_sec & ~static_cast<time_t>(1)) * 1000000000;
}

void adviseSequential(int, off_t, off_t) {}

int reserveSpace(int fd, off_t length) {
  // An allocation below the end of the file would cut it (NTFS moves the end down to it): only
  // a file shorter than `length` is given more room, as on Darwin.
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handleOf(fd), FileStandardInfo, &standard, sizeof standard)) {
    return fail();
  }
  // A file already this long needs nothing. For a file of 10 bytes and a `length` of 4096, the
  // allocation grows while the size stays 10.
  if (standard.EndOfFile.QuadPart >= length) return 0;
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = length;
  return SetFileInformationByHandle(handleOf(fd), FileAllocationInfo, &info, sizeof info) ? 0
                                                                                          : fail();
}

bool kernelMadeUpFileSystem(int, uint32_t* type) {
  *type = 0;
  // True means that the question could be answered; the type 0 says it is an ordinary file system.
  return true;
}

uint8_t peekByte(const volatile uint8_t* at) {
  uint8_t value = 0;
  SIZE_T got = 0;
  // ReadProcessMemory on our own process reports an unmapped address as a failure instead of
  // raising a fault. A 0 result may therefore be a real zero byte or missing memory.
  if (!ReadProcessMemory(GetCurrentProcess(), const_cast<const uint8_t*>(at), &value, 1, &got) ||
      got != 1) {
    return 0;
  }
  return value;
}

int allowedCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  // Each set bit is one processor the process may use: a mask of 0xF gives 4.
  return __builtin_popcountll(static_cast<unsigned long long>(process));
}

void pinLoadedImage(const void* inside) {
  // With the from-address flag the name argument is taken as an address inside the image. Pinning
  // cannot be undone by a later FreeLibrary. The result is ignored, so on failure the image simply
  // stays unpinned.
  HMODULE module = nullptr;
  (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           static_cast<LPCWSTR>(inside), &module);
}

void nameThisThread(const char* name) {
  // Windows 10 1607 and later: looked up, not imported, so older systems still load the DLL.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetDescription set = [] {
    // kernel32.dll is loaded in every process, so its handle can be fetched without loading
    // anything and needs no release.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
                                   GetProcAddress(kernel, "SetThreadDescription")));
  }();
  if (set == nullptr) return;
  std::wstring wide;
  // A name that is not UTF-8 leaves the thread unnamed.
  if (widen(name, std::strlen(name), wide)) (void)set(GetCurrentThread(), wide.c_str());
}

// Starts with no counts, so a waiter blocks until the first post; the maximum is the largest a
// Windows semaphore allows.
Semaphore::Semaphore() : sem_(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr)) {}
Semaphore::~Semaphore() {
  if (sem_ != nullptr) CloseHandle(static_cast<HANDLE>(sem_));
}
void Semaphore::post() {
  ReleaseSemaphore(static_cast<HANDLE>(sem_), 1, nullptr);
}
bool Semaphore::waitFor(uint32_t timeoutMs) {
  // A timeout of 0 only polls, and 0xFFFFFFFF is INFINITE to Windows and never gives up. A failed
  // wait returns false, just as running out of time does.
  return WaitForSingleObject(static_cast<HANDLE>(sem_), timeoutMs) == WAIT_OBJECT_0;
}

void initMonotonicCond(pthread_cond_t* cond) {
  // The condition keeps its default realtime clock; waitMonotonicUntil converts each deadline to
  // suit it, so timed waits on it should go through that function.
  pthread_cond_init(cond, nullptr);
}

int waitMonotonicUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& at) {
  // winpthreads' waits take realtime deadlines: the time left on the monotonic clock, from now
  // on the realtime one.
  const int64_t left = monotonicNsUntil(at);
  // A deadline already passed returns without waiting, and the mutex stays locked by the caller
  // throughout.
  if (left <= 0) return ETIMEDOUT;
  struct timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  // With 1.5 s left and the realtime clock at 100.8 s, `until` is 102.3 s, split below into 102 s
  // and 300000000 ns.
  int64_t until = static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec + left;
  struct timespec deadline = {static_cast<time_t>(until / 1000000000),
                              static_cast<long>(until % 1000000000)};
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

int openDirectoryNoLinks(const char*) {
  errno = ENOSYS;
  return -1;
}

int openToName(const char* path) {
  std::wstring wide;
  if (!longPath(path, wide)) return -1;
  // The handle can be asked for its attributes and name, and can serve as dirFd for openAt, but
  // reading data through it is refused. Links are followed.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return h == INVALID_HANDLE_VALUE ? fail() : fdOf(h);
}

size_t pathOfFd(int fd, char* out, size_t capacity) {
  std::wstring final;
  // Works for files and directories alike; a handle with no final name gives 0.
  if (!finalPath(handleOf(fd), final)) return 0;
  return plainPathOf(final, out, capacity);
}

int openUnnamedIn(const char*, mode_t) {
  // Neither making nor naming an unnamed file is offered here; both refuse with the same errno.
  errno = EOPNOTSUPP;
  return -1;
}

int nameUnnamed(int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

size_t rootLength(const char* path, size_t length) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // The |0x20 folds ASCII capitals to small letters. The separator is required: C:\a has a root of
  // 3, but C:a is relative to the drive's current directory and does not match.
  if (length >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
      sep(path[2])) {
    return 3;
  }
  if (length >= 2 && sep(path[0]) && sep(path[1])) {
    // //server/share/
    size_t i = 2;
    while (i < length && !sep(path[i])) ++i;
    // A server without a share is no root: //server gives 0.
    if (i >= length) return 0;
    ++i;
    while (i < length && !sep(path[i])) ++i;
    // The separator after the share belongs to the root when present: //server/share gives 14 and
    // //server/share/x gives 15. A prefixed \\?\C:\a passes through the same steps and gives 7.
    return i < length ? i + 1 : i;
  }
  return 0;
}

}  // namespace tarvik::os

#endif  // _WIN32
