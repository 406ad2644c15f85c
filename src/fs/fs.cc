/*
 * Opens files for reading without waiting on them, and for writing with missing parent directories
 * created on demand. Path-based and directory-relative opens differ only in the callable they pass
 * in, so both go through one flag set and one retry. The checked opens add an fstat on top of
 * that; the unchecked ones leave that test to a later readsFileContents call. No state is kept
 * between calls, and failure shows as an empty UniqueFd.
 */
#include "fs/fs.h"

#include <cstring>

#include "os/os.h"

namespace tarvik {

namespace {

template <class OpenFn>
UniqueFd openWithoutWaiting(OpenFn&& openWith) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = retryEintr([&] { return openWith(kFlags | os::kOpenNoAtime); });
  if (fd < 0 && errno == EPERM) fd = retryEintr([&] { return openWith(kFlags); });
  return UniqueFd(fd);
}

bool isFileContents(const os::FileStat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

template <class OpenFn>
UniqueFd openReadable(OpenFn&& openWith, os::FileStat* st) {
  UniqueFd owned = openWithoutWaiting(openWith);
  if (!owned) return owned;
  os::FileStat own;
  os::FileStat* s = st != nullptr ? st : &own;
  // A caller's *st is filled even when the type is then refused, so only the returned descriptor
  // tells success. On either refusal the destructor of owned closes the file.
  if (retryEintr([&] { return os::fstat(owned.get(), s); }) != 0) return UniqueFd();
  if (!isFileContents(*s)) return UniqueFd();
  return owned;
}

int openReadWrite(const char* path, int flags, mode_t mode) {
  return retryEintr([&] { return os::open(path, O_RDWR | O_CREAT | O_CLOEXEC | flags, mode); });
}

}  // namespace

UniqueFd openForReading(const char* path, os::FileStat* st) {
  return openReadable([path](int flags) { return os::open(path, flags); }, st);
}

UniqueFd openForReadingAt(int dirFd, const char* name, os::FileStat* st) {
  return openReadable([dirFd, name](int flags) { return os::openAt(dirFd, name, flags); }, st);
}

UniqueFd openNonBlocking(const char* path) {
  return openWithoutWaiting([path](int flags) { return os::open(path, flags); });
}

UniqueFd openNonBlockingAt(int dirFd, const char* name) {
  return openWithoutWaiting([dirFd, name](int flags) { return os::openAt(dirFd, name, flags); });
}

bool readsFileContents(int fd) {
  os::FileStat st;
  return retryEintr([&] { return os::fstat(fd, &st); }) == 0 && isFileContents(st);
}

UniqueFd openOrCreate(const char* path, int flags, mode_t mode) {
  int fd = openReadWrite(path, flags, mode);
  if (fd >= 0 || errno != ENOENT) return UniqueFd(fd);
  const char* slash = os::lastSeparator(path);
  // No directory part, or only the root: nothing that creating directories could fix.
  const size_t root = os::rootLength(path, std::strlen(path));
  // With no root the bound is 1: "a/f" has its slash at offset 1 and goes on to create "a", while
  // "/f" has it at 0 and stops here.
  if (slash == nullptr || static_cast<size_t>(slash - path) < (root > 0 ? root : 1))
    return UniqueFd();
  if (makeParentDirs(path, static_cast<size_t>(slash - path)) != 0) return UniqueFd();
  return UniqueFd(openReadWrite(path, flags, mode));
}

int makeParentDirs(const char* path, size_t n, size_t* failedLength) {
  char buffer[4096];
  // Keeps one byte for the terminator. This exit sets neither errno nor *failedLength.
  if (n > sizeof buffer - 1) return -1;
  std::memcpy(buffer, path, n);
  buffer[n] = '\0';
  auto failed = [&](size_t length) {
    if (failedLength != nullptr) *failedLength = length;
    return -1;
  };
  // Top-down, so each mkdir finds its parent; the root is skipped so "/x" never tries "" (nor
  // "C:\\x" "C:").
  const size_t root = os::rootLength(buffer, n);
  // For "/a/b" the loop cuts at offset 2 and makes "/a"; the full "/a/b" is left to the mkdir
  // after it.
  for (size_t i = root > 1 ? root : 1; i < n; i++) {
    if (!os::isSeparator(buffer[i])) continue;
    const char separator = buffer[i];
    buffer[i] = '\0';
    int rc = os::mkdir(buffer, 0777);
    int error = errno;
    buffer[i] = separator;
    // Accepting EEXIST also lets several threads create the same tree at once.
    if (rc != 0 && error != EEXIST) {
      errno = error;
      return failed(i);
    }
  }
  if (os::mkdir(buffer, 0777) != 0 && errno != EEXIST) return failed(n);
  return 0;
}

}  // namespace tarvik
