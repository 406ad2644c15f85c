// The names of errno values, one table for Linux, Darwin and Windows (where the values are
// libuv's, os/win.h, and a few names that share a number elsewhere have one each).
#include "os/os.h"

namespace tarvik::os {

const char* errnoName(int errnum) {
  // The codes file and memory calls give, named as Node names them; the rest stay unnamed.
  // Written out rather than asked of the C library: only glibc has strerrorname_np.
  switch (errnum) {
#define TARVIK_ERRNO_NAME(e) \
  case e:                    \
    return #e;
    TARVIK_ERRNO_NAME(EPERM)
    TARVIK_ERRNO_NAME(ENOENT)
    TARVIK_ERRNO_NAME(EINTR)
    TARVIK_ERRNO_NAME(EIO)
    TARVIK_ERRNO_NAME(ENXIO)
    TARVIK_ERRNO_NAME(EBADF)
    TARVIK_ERRNO_NAME(EAGAIN)
    TARVIK_ERRNO_NAME(ENOMEM)
    TARVIK_ERRNO_NAME(EACCES)
    TARVIK_ERRNO_NAME(EFAULT)
    TARVIK_ERRNO_NAME(EBUSY)
    TARVIK_ERRNO_NAME(EEXIST)
    TARVIK_ERRNO_NAME(EXDEV)
    TARVIK_ERRNO_NAME(ENODEV)
    TARVIK_ERRNO_NAME(ENOTDIR)
    TARVIK_ERRNO_NAME(EISDIR)
    TARVIK_ERRNO_NAME(EINVAL)
    TARVIK_ERRNO_NAME(ENFILE)
    TARVIK_ERRNO_NAME(EMFILE)
    TARVIK_ERRNO_NAME(ETXTBSY)
    TARVIK_ERRNO_NAME(EFBIG)
    TARVIK_ERRNO_NAME(ENOSPC)
    TARVIK_ERRNO_NAME(ESPIPE)
    TARVIK_ERRNO_NAME(EROFS)
    TARVIK_ERRNO_NAME(EMLINK)
    TARVIK_ERRNO_NAME(EPIPE)
    TARVIK_ERRNO_NAME(ENOTSUP)
#if EOPNOTSUPP != ENOTSUP
    TARVIK_ERRNO_NAME(EOPNOTSUPP)
#endif
#if EWOULDBLOCK != EAGAIN
    TARVIK_ERRNO_NAME(EWOULDBLOCK)
#endif
    TARVIK_ERRNO_NAME(ELOOP)
    TARVIK_ERRNO_NAME(ENAMETOOLONG)
    TARVIK_ERRNO_NAME(ENOTEMPTY)
    TARVIK_ERRNO_NAME(EDQUOT)
    TARVIK_ERRNO_NAME(ESTALE)
    TARVIK_ERRNO_NAME(ENOSYS)
    TARVIK_ERRNO_NAME(ETIMEDOUT)
    TARVIK_ERRNO_NAME(ECANCELED)
    TARVIK_ERRNO_NAME(EOVERFLOW)
#undef TARVIK_ERRNO_NAME
    default:
      return nullptr;
  }
}

}  // namespace tarvik::os
