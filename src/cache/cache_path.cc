#include "cache/cache_path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "cache/state.h"
#include "fs/fs.h"

namespace tarvik {
namespace {

// File systems whose files the kernel makes up on reading: they stat as regular files (often
// of size 0) and take writes as commands, if at all.
bool kernelMadeUp(unsigned long magic) {
  switch (magic) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

int openReadWrite(const char* path, int mode) {
  return retryEintr(
      [&] { return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode); });
}

}  // namespace

UniqueFd openCacheFile(const char* path, int mode, CachePathFault* fault) {
  const size_t length = std::strlen(path);
  // What can be seen to be no file is not opened: a device's open may act.
  struct stat st;
  if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    fault->set(CachePathFault::Call::NotRegular, 0, length);
    fault->fileType = st.st_mode & S_IFMT;
    return UniqueFd();
  }
  // A directory fails here with EISDIR and a link with ELOOP, as they should.
  UniqueFd fd(openReadWrite(path, mode));
  if (!fd && errno == ENOENT) {
    const char* slash = std::strrchr(path, '/');
    // No directory part, or only the root: nothing that creating directories could fix.
    if (slash == nullptr || slash == path) {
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
  struct statfs fs;
  if (retryEintr([&] { return ::fstat(fd.get(), &st); }) != 0 ||
      retryEintr([&] { return ::fstatfs(fd.get(), &fs); }) != 0) {
    fault->set(CachePathFault::Call::Stat, errno, length);
    return UniqueFd();
  }
  const bool madeUp = kernelMadeUp(static_cast<unsigned long>(fs.f_type));
  if (!S_ISREG(st.st_mode) || madeUp) {
    fault->set(CachePathFault::Call::NotRegular, 0, length);
    fault->fileType = st.st_mode & S_IFMT;
    fault->fsMagic = madeUp ? static_cast<uint32_t>(fs.f_type) : 0;
    return UniqueFd();
  }
  // On a regular file O_NONBLOCK does nothing; it is cleared all the same.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void storeLockFault(uint8_t* state, const CachePathFault& fault) {
  storeU32(state + state::kLockFaultCall, static_cast<uint32_t>(fault.call));
  storeU32(state + state::kLockFaultErrno, static_cast<uint32_t>(fault.error));
  storeU32(state + state::kLockFaultPathBytes, fault.pathBytes);
  storeU32(state + state::kLockFaultFileType, fault.fileType);
  storeU32(state + state::kLockFaultFsMagic, fault.fsMagic);
}

}  // namespace tarvik
