// The file-hash cache: the handle of a held cache lock and the cancellation flag of a cache task,
// which every environment's teardown must know about. The rest of the subsystem's interface:
// state.h (the state buffer), format.h (file and image layout), lock.h (lock files).
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/peek.h"
#include "fs/fd.h"
#include "os/os.h"

namespace tarvik {

class FolderRecord;  // cache/folders.h
void destroyFolderRecord(FolderRecord* record);

// The realtime clock as file systems stamp times from it: a file changed after this reading
// gets an mtime and ctime at or after it (os/os.h).
inline int64_t fileClockNs() {
  return os::fileClockNs();
}

// Owns the descriptor of a locked cache file. The flock lives exactly as long as the
// descriptor: emptying the handle closes it, and the kernel drops the lock.
class LockHandle {
 public:
  LockHandle() = default;
  LockHandle(int fd, bool held) : fd_(fd), held_(held) {}
  LockHandle(LockHandle&& other) noexcept
      : fd_(std::move(other.fd_)),
        held_(std::exchange(other.held_, false)),
        beganNs_(std::exchange(other.beganNs_, 0)),
        folders_(std::exchange(other.folders_, nullptr)) {}
  LockHandle& operator=(LockHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
      held_ = std::exchange(other.held_, false);
      beganNs_ = std::exchange(other.beganNs_, 0);
      folders_ = std::exchange(other.folders_, nullptr);
    }
    return *this;
  }
  ~LockHandle() { reset(); }

  int fd() const { return fd_.get(); }
  bool held() const { return held_; }
  // When the call that took this lock for JavaScript began (fileClockNs), 0 when unknown: the
  // caller builds from what it reads after that moment, so a write under this lock must not
  // vouch for a file changed since.
  int64_t beganNs() const { return beganNs_; }
  void setBeganNs(int64_t ns) { beganNs_ = ns; }
  // What the call that took this lock saw of the folders on the way to the files a write under
  // it may hash itself (cache/folders.h), or null. Owned by the handle and freed with the lock;
  // whoever holds the handle may lend it to jobs that finish before the handle is emptied.
  const FolderRecord* folders() const { return folders_; }
  void setFolders(FolderRecord* record) {
    destroyFolderRecord(folders_);
    folders_ = record;
  }
  // Gives the descriptor up without closing it (it is no longer this handle's to close).
  int release() {
    held_ = false;
    return fd_.release();
  }
  void reset() {
    held_ = false;
    beganNs_ = 0;
    setFolders(nullptr);
    fd_.reset();
  }

 private:
  UniqueFd fd_;
  bool held_ = false;
  int64_t beganNs_ = 0;
  FolderRecord* folders_ = nullptr;
};

// Cancellation of one cache task. Written on the JavaScript thread, polled by pool threads.
struct CancelFlag {
  std::atomic<uint8_t> own{0};
  // The caller's cancel byte as pool threads poll it, may be null: the state buffer's byte 80,
  // or its stand-in in the task's copy of a buffer that can change size.
  const volatile uint8_t* external = nullptr;
  // Whether `external` lies in JavaScript memory that JavaScript may detach and free while the
  // task runs: it is then polled through peekByte, which cannot fault.
  bool externalMayVanish = false;
  // Byte 80 of the caller's state buffer in JavaScript's memory: what cacheFireCancel looks
  // for. Never read through; JavaScript thread only.
  const void* watched = nullptr;

  // The list of AddonData::cancelFlags; JavaScript thread only.
  CancelFlag* prev = nullptr;
  CancelFlag* next = nullptr;
  CancelFlag** owner = nullptr;

  // The caller's byte is plain memory that JavaScript writes at any time: it is read with an
  // atomic load, so a racing write is seen whole at some poll.
  bool cancelled() const {
    if (own.load(std::memory_order_relaxed) != 0) return true;
    if (external == nullptr) return false;
    return (externalMayVanish ? peekByte(external) : __atomic_load_n(external, __ATOMIC_RELAXED)) !=
           0;
  }
};

// An image lent to JavaScript as an external Buffer (node/cache/image_binding.h): its length and
// how many in-flight tasks work on its memory from pool threads.
struct LentImage {
  size_t length = 0;
  uint32_t pins = 0;
};

}  // namespace tarvik
