// Opening a cache: lock the file, read it, decide whether it still fits the caller's list,
// version and fingerprint, then check its entries against the file system on the pool, in as
// many jobs as the entries keep busy (one more once something has changed: hashing may
// follow). The promise task around it (cache/open_binding.cc) only copies arguments in and
// results out.
//
// An open that reports changes (state::kReportChanges) goes through every entry, and leaves in
// each one what it found against the stored cache:
//   no mark (bit 61 alone, or nothing)  added: new to the list, or recorded absent and there now
//   Current                              unchanged (a touch included)
//   Current | Modified                   changed: same size, other content
//   Stale, stat fields not all zero      changed: another size
//   Stale, stat fields all zero          removed: recorded present, gone now
//   Pending                              not examined (a cancelled open, a path too long)
// and, when the stored list differed, the image is the caller's list with the stored entries
// of the paths on both; the paths only the stored list had follow the image as an
// EncodedPathList (the lent buffer is longer than the image by that much). The stored values
// of the entries, when the file has any, follow last (valueBytes), moved with their entries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache/cache.h"
#include "cache/cache_path.h"
#include "cache/entry_engine.h"
#include "cache/format.h"
#include "cache/state.h"
#include "fs/fd.h"
#include "pool/pool.h"

namespace tarvik {

// What an open is asked, copied when the call is made. The list, hints and root bytes stay
// owned by the caller (pinned JavaScript arrays) until the owner is told the open finished.
struct OpenRequest {
  const char* cachePath = "";  // NUL-terminated; "" names no file
  int32_t lockTimeoutMs = 0;
  uint32_t expectedVersion = 0;
  bool hasFingerprint = false;
  uint8_t expectedFingerprint[16] = {};

  const uint8_t* list = nullptr;  // EncodedPathList, may be empty
  size_t listBytes = 0;
  uint32_t requestedCount = 0;  // the caller's fileCount

  bool reportChanges = false;

  bool hasHints = false;
  const uint8_t* hints = nullptr;
  size_t hintBytes = 0;
  uint32_t hintCount = 0;

  const char* root = "";  // NUL-terminated; "" is the file-system root
  size_t rootLength = 0;
};

class CacheOpenWork {
 public:
  static constexpr int kMaxJobs = 32;  // the pool's own cap
  // Entries per job before another job pays for its wake-up: a stat costs about a
  // microsecond, waking a pool thread a few tens.
  static constexpr int kEntriesPerJob = 128;

  CacheOpenWork() = default;
  CacheOpenWork(const CacheOpenWork&) = delete;
  CacheOpenWork& operator=(const CacheOpenWork&) = delete;
  ~CacheOpenWork();

  OpenRequest request;
  // The owner's cancellation (cacheFireCancel, the state's cancel byte, teardown); polled by
  // the pool threads. Never null once start() runs.
  const CancelFlag* cancel = nullptr;

  // Pool thread. Locks, reads and decides; then either finishes here (true: the owner
  // completes at once) or hands the entries to jobs on `pool` (false: the job that ends last
  // calls finished(owner) on its own thread). Nothing here may be touched by the owner until
  // then.
  bool start(WorkerPool* pool, void (*finished)(void* owner), void* owner);

  // Results, for the owner once the open finished.
  bool lockFailed = false;
  CachePathFault lockFault;  // why, when lockFailed
  LockHandle lock;
  CacheStatus status = CacheStatus::NoCache;
  uint32_t fileVersion = 0;  // the file's version once a valid header was read
  StatHash statHash;         // zero until computed
  CacheImage image;
  // The value region of the image's entries (format.h), or 0: this many bytes in the image's
  // buffer right after its length, which JavaScript gets as the end of the lent Buffer.
  uint64_t valueBytes = 0;

  // One validation job (BatchJob entry).
  void runJob();

 private:
  bool finish(CacheStatus s);  // from start(): true
  void writeHeader();
  bool planChecks();
  bool mergeStoredList(CacheImage& stored, uint64_t storedValues, const ImageView& from);
  void validate();
  bool validateEntry(entry::EntryWorker& w, EntryRef e, const uint8_t* path, size_t length);
  void raiseToChanged() { validation_.store(2, std::memory_order_relaxed); }
  void noteStatChange();

  WorkerPool* pool_ = nullptr;
  void (*finished_)(void*) = nullptr;
  void* owner_ = nullptr;

  // Fixed before the jobs start; the jobs only read these.
  ImageView view_;
  uint32_t* checkList_ = nullptr;  // positions -> entry indices; null: every entry in order
  uint64_t checkCount_ = 0;
  uint64_t chunkSize_ = 4;
  bool merged_ = false;    // the image is the caller's list merged with another stored one
  bool lostFile_ = false;  // a stored path that recorded a file left the list
  UniqueFd rootFd_;

  // Shared by the jobs, each on its own line.
  alignas(64) std::atomic<uint64_t> cursor_{0};
  alignas(64) std::atomic<int32_t> validation_{0};  // 0 same, 1 stat changed, 2 changed
  std::atomic<uint8_t> stoppedEarly_{0};
  alignas(64) std::atomic<int32_t> activeJobs_{0};
  alignas(64) std::atomic<int32_t> startedJobs_{0};
  alignas(64) BatchJob<CacheOpenWork> jobs_[kMaxJobs];
};

}  // namespace tarvik
