// The two cache writes, as plain work over an image, a lock and the file system: cacheWrite
// brings an opened image up to date (the refresh pass) and stores it, cacheWriteNew builds a
// fresh image from a path list, hashes every file and stores it. Both run on pool threads;
// their bindings (node/cache/write_binding.cc) fill the inputs on the JavaScript thread and settle
// the promise once `done` has been called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/cache.h"
#include "cache/format.h"
#include "cache/state.h"
#include "cache/store.h"
#include "fs/fd.h"
#include "hash/hash.h"
#include "pool/pool.h"

namespace tarvik {

// What the refresh does with an entry: by its mark (before cacheWrite), or as a new entry
// whatever its bits (cacheWriteNew, whose fresh image has nothing to compare against).
enum class RefreshRule : uint8_t { ByMark, AllNew };

// Up to 8 jobs that claim chunks of an image's entries and bring each up to date with the
// file system. Every entry is written by the one job that claimed it; the job that finishes
// last calls finished(owner) and no job touches this object after its own finishing step.
struct EntryRefresh {
  BatchCounter counter;  // first member: the pool's batch protocol
  void (*finished)(void* owner) = nullptr;
  void* owner = nullptr;

  // Inputs, fixed before start().
  ImageView view;
  const std::string* root = nullptr;
  int rootFd = -1;
  RefreshRule rule = RefreshRule::ByMark;
  int64_t beganNs = 0;                    // CacheStoreWork::beganNs
  const FolderRecord* folders = nullptr;  // the lock's (cache.h), or null
  const CancelFlag* cancel = nullptr;
  WorkerPool* pool = nullptr;
  size_t chunk = 4;

  alignas(64) EntryCursor cursor;
  alignas(64) BatchJob<EntryRefresh> jobs[8];

  // Plans the jobs for `busy` entries that need work and submits them. The caller must not
  // touch this object afterwards except through `finished`.
  void start(size_t busy);
  void runJob();
  bool stopped() const { return cancel->cancelled() || pool->stopping(); }
};

// What both writes share: the store's inputs, the result, and the refresh pass they run
// before storing. The bindings fill the inputs on the JavaScript thread.
struct CacheStoreWork {
  std::string root;
  LockHandle lock;  // taken over from heldLocks (or, for cacheWriteNew, acquired); may be empty
  PayloadItems compressed;
  PayloadItems uncompressed;
  // The stored entries' values: a value region for the list stored (format.h), or none.
  ByteRange values{nullptr, 0};
  // When the caller's build began (fileClockNs): the open that took the lock, or the call
  // itself when no such moment is known. Files stamped since are stored unvouched.
  int64_t beganNs = 0;
  const CancelFlag* cancel = nullptr;
  WorkerPool* pool = nullptr;
  void (*done)(void* owner) = nullptr;  // called once, on the finishing pool thread
  void* owner = nullptr;

  // Results, read on the JavaScript thread after done().
  bool written = false;
  StatHash statHash;
  const char* error = nullptr;

 protected:
  bool stopped() const { return cancel->cancelled() || pool->stopping(); }
  // Hands the entries of `view` to the refresh jobs; `finished(self)` runs on the last one.
  void startRefresh(ImageView view, RefreshRule rule, size_t busy, void* self,
                    void (*finished)(void*));

  UniqueFd rootFd_;
  EntryRefresh refresh_;
};

// One cacheWrite. The binding fills the inputs and calls start() on a pool thread.
struct CacheWriteWork : CacheStoreWork {
  // Inputs, fixed on the JavaScript thread.
  bool refreshOnly = false;
  uint8_t* image = nullptr;  // JavaScript's image, refreshed in place
  size_t imageLength = 0;
  const uint8_t* fileList = nullptr;  // a new path list, or null
  size_t fileListLength = 0;
  uint32_t fileCount = 0;

  // True when the work finished on this thread (done is then not called).
  bool start();

 private:
  bool rebuildForFileList(uint8_t* old);
  void store();
  static void afterRefresh(void* self);

  ImageBytes rebuilt_;
  uint8_t* target_ = nullptr;  // the image being stored: image or rebuilt_
};

// One cacheWriteNew.
struct CacheWriteNewWork : CacheStoreWork {
  // Inputs, fixed on the JavaScript thread.
  const uint8_t* fileList = nullptr;
  size_t fileListLength = 0;
  uint32_t fileCount = 0;
  uint32_t version = 0;
  bool hasFingerprint = false;
  uint8_t fingerprint[16] = {};
  uint8_t userHeader[32] = {};
  int32_t lockTimeoutMs = 0;
  const char* cachePath = "";  // inside the pinned state buffer
  // The caller already waited for the lock (without holding a pool thread): start() does not
  // wait again when it has none.
  bool lockTried = false;

  bool start();

 private:
  void store();
  static void afterRefresh(void* self);

  CacheImage fresh_;
};

// Whether a file stamp may stand for a change at or after `momentNs`, a reading of the clock
// that stamps files (fileClockNs), so that a change after it is never stamped earlier. A file
// system cuts times down to its granularity, which shows in the stamp's trailing decimal
// zeros (whole seconds on ext4 with small inodes, 2 s on FAT, 10 ms on exFAT): a stamp s of
// granularity g stands for a change somewhere in [s, s + g). g is taken as twice the largest
// power of ten up to a second that divides the stamp, which also covers FAT's even seconds.
bool stampMayFollow(uint64_t stampNs, int64_t momentNs);

// Whether an EncodedPathList holds an empty path. A cache stored with one is refused by
// every open.
bool holdsEmptyPath(const uint8_t* list, size_t length);

}  // namespace tarvik
