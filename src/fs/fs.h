// Opening files: for reading their contents without ever blocking, and for writing where their
// directories may not exist yet. Shared by the hashing, comparison, LZ4 file and cache code;
// safe on any thread (no state of their own).
#pragma once

#include <cstddef>

#include "fs/fd.h"
#include "os/os.h"

namespace tarvik {

// Opens `path` (or `name` under the directory `dirFd`) to read its contents: read-only,
// close-on-exec, without updating the access time where the process may do so (O_NOATIME needs
// ownership or CAP_FOWNER; EPERM retries without it). Nothing here waits: the open is
// non-blocking, so a FIFO without a writer cannot hold it, and what fstat shows to be neither a
// regular file nor a directory (a FIFO, a device such as /dev/zero that never ends, a socket)
// is refused like a file that cannot be opened. A directory opens; reading it fails. On a
// regular file O_NONBLOCK changes nothing, so the flag stays. Fills *st when given. Empty on
// failure.
UniqueFd openForReading(const char* path, os::FileStat* st = nullptr);
UniqueFd openForReadingAt(int dirFd, const char* name, os::FileStat* st = nullptr);

// The same open without the fstat, for the hot path of hashing many small files (the fstat
// costs a tenth of such a file's whole hash): the caller must ask readsFileContents() before
// it trusts a first read that ends at once (a FIFO without a writer reads as empty) or fills
// its whole buffer (a device such as /dev/zero never ends), and must make its reads by
// position (pread): a FIFO, pipe or socket refuses those with ESPIPE, so that one still
// holding the bytes of a writer that has gone is neither hashed as a file nor drained.
UniqueFd openNonBlocking(const char* path);
UniqueFd openNonBlockingAt(int dirFd, const char* name);
// Whether `fd` is a regular file or a directory (see openForReading).
bool readsFileContents(int fd);

// Opens `path` read-write (creating it with `mode` less the umask, close-on-exec), with `flags`
// added to the open's. When the open fails because a directory is missing, creates the missing
// parents and tries once more.
// A path whose only slash is its first byte, or one without a slash, is not retried. Returns an
// empty UniqueFd on failure.
UniqueFd openOrCreate(const char* path, int flags = 0, mode_t mode = 0666);

// Creates the directory made of the first `n` bytes of `path` and each of its parents (mode
// 0777 less the umask; existing ones are accepted). A leading '/' is never cut at. Fails
// (-1) for n > 4095 without creating anything; 0 on success. When a mkdir fails, errno is its
// error and *failedLength (when given) the length of the directory it could not make.
int makeParentDirs(const char* path, size_t n, size_t* failedLength = nullptr);

}  // namespace tarvik
