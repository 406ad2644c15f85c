#include "cache/cache_path.h"

#include <cerrno>
#include <cstring>

#include "cache/state.h"
#include "fs/fs.h"
#include "os/os.h"

namespace tarvik {
namespace {

int openReadWrite(const char* path, int mode) {
  return retryEintr(
      [&] { return os::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode); });
}

}  // namespace

UniqueFd openCacheFile(const char* path, int mode, CachePathFault* fault) {
  const size_t length = std::strlen(path);
  // What can be seen to be no file is not opened: a device's open may act.
  os::FileStat st;
  if (os::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    fault->set(CachePathFault::Call::NotRegular, 0, length);
    fault->fileType = st.st_mode & S_IFMT;
    return UniqueFd();
  }
  // A directory fails here with EISDIR and a link with ELOOP, as they should.
  UniqueFd fd(openReadWrite(path, mode));
  if (!fd && errno == ENOENT) {
    const char* slash = os::lastSeparator(path);
    // No directory part, or only the root: nothing that creating directories could fix.
    const size_t root = os::rootLength(path, length);
    if (slash == nullptr || static_cast<size_t>(slash - path) < (root > 0 ? root : 1)) {
      fault->set(CachePathFault::Call::Open, ENOENT, length);
      return UniqueFd();
    }
    size_t failedAt = 0;
    if (makeParentDirs(path, static_cast<size_t>(slash - path), &failedAt) != 0) {
      fault->set(CachePathFault::Call::Mkdir, errno, failedAt);
      return UniqueFd();
    }
    fd.reset(openReadWrite(path, mode));
  }
  if (!fd) {
    fault->set(CachePathFault::Call::Open, errno, length);
    return UniqueFd();
  }
  // Whatever was swapped in since the look above, or a file the kernel makes up.
  uint32_t fsType = 0;
  if (retryEintr([&] { return os::fstat(fd.get(), &st); }) != 0 ||
      !os::kernelMadeUpFileSystem(fd.get(), &fsType)) {
    fault->set(CachePathFault::Call::Stat, errno, length);
    return UniqueFd();
  }
  const bool madeUp = fsType != 0;
  if (!S_ISREG(st.st_mode) || madeUp) {
    fault->set(CachePathFault::Call::NotRegular, 0, length);
    fault->fileType = st.st_mode & S_IFMT;
    fault->fsMagic = fsType;
    return UniqueFd();
  }
  // On a regular file O_NONBLOCK does nothing; it is cleared all the same.
  os::clearNonBlocking(fd.get());
  return fd;
}

void storeLockFault(uint8_t* state, const CachePathFault& fault) {
  storeU32(state + state::kLockFaultCall, static_cast<uint32_t>(fault.call));
  // As Node numbers it, negated (the errno itself on POSIX, libuv's number on Windows).
  storeU32(state + state::kLockFaultErrno, static_cast<uint32_t>(-os::uvErrno(fault.error)));
  storeU32(state + state::kLockFaultPathBytes, fault.pathBytes);
  storeU32(state + state::kLockFaultFileType, fault.fileType);
  storeU32(state + state::kLockFaultFsMagic, fault.fsMagic);
}

}  // namespace tarvik
