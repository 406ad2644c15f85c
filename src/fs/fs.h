// Opening files for writing where their directories may not exist yet. Shared by the LZ4 file
// output and the cache's lock files; safe on any thread (no state of their own).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "fs/fd.h"

namespace tarvik {

// Opens `path` read-write (creating it with `mode` less the umask, close-on-exec), with `flags`
// added to the open's. When the open fails because a directory is missing, creates the missing
// parents and tries once more.
// A path whose only slash is its first byte, or one without a slash, is not retried. Returns an
// empty UniqueFd on failure.
UniqueFd openOrCreate(const char* path, int flags = 0, mode_t mode = 0666);

// Creates the directory made of the first `n` bytes of `path` and each of its parents (mode
// 0777 less the umask; existing ones are accepted). A leading '/' is never cut at. Fails
// (-1) for n > 4095 without creating anything; 0 on success.
int makeParentDirs(const char* path, size_t n);

}  // namespace tarvik
