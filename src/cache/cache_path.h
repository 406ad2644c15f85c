// Opening the cache file at a cache path, and saying why it could not be opened. What the path
// names must be a regular file or nothing (it is then created, with its missing folders): a
// FIFO, a device, a socket or a file the kernel makes up (under /proc or /sys) is never
// opened as a cache, and never opened at all where that can be seen beforehand, since opening
// a device can do something. Pool threads; plain calls on paths and descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fd.h"

namespace tarvik {

// Why a cache file could not be opened and locked: the system call that failed and its errno,
// or what stands at the path instead of a regular file. Handed to JavaScript in the state
// buffer with LockFailed (state::kLockFault...), which builds an error like fs's from it.
struct CachePathFault {
  enum class Call : uint32_t {
    None = 0,        // nothing failed: the lock stayed held (a timeout or a cancel)
    Open = 1,        // the cache file's open (ELOOP: a symbolic link is there)
    Mkdir = 2,       // one of its missing folders
    Stat = 3,        // telling whether the locked file is still the one the path names
    Flock = 4,       // the lock itself, for another reason than somebody holding it
    NotRegular = 5,  // no call failed: something other than a regular file is there
  };
  Call call = Call::None;
  int error = 0;           // errno of `call`
  uint32_t pathBytes = 0;  // the path of the failure: the first pathBytes bytes of the cache path
  uint32_t fileType = 0;   // NotRegular: st_mode & S_IFMT of what is there
  uint32_t fsMagic = 0;  // NotRegular: the file system's f_type when it is one the kernel makes up

  void set(Call c, int e, size_t bytes) {
    call = c;
    error = e;
    pathBytes = static_cast<uint32_t>(bytes);
  }
};

// Opens (creating it, mode `mode` less the umask, and its missing parents) the cache file at
// `path` read-write, close-on-exec, never through a symbolic link and never waiting. Empty,
// with *fault filled in, when it cannot be opened or is not a regular file.
UniqueFd openCacheFile(const char* path, int mode, CachePathFault* fault);

// Writes `fault` into a state buffer (state::kLockFault...).
void storeLockFault(uint8_t* state, const CachePathFault& fault);

}  // namespace tarvik
