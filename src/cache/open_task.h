// Opening a cache: lock the file, read it, decide whether it still fits the caller's list,
// version and fingerprint, then check its entries against the file system on the pool, in as
// many jobs as the entries keep busy (one more once something has changed: hashing may
// follow). The promise task around it (node/cache/open_binding.cc) only copies arguments in and
// results out.
//
// A long list with no hints is stat'ed while the cache file is read: the stats need nothing
// but the caller's list, and they are most of the open's time, so the read, the decoding and
// the checks of the stored paths leave the critical path. The fields each path had are kept
// by its position; when the stored list turns out to be the caller's, the validation jobs
// take an entry whose stored fields match them as unchanged, and treat any other as they treat
// every entry (stat again, hash when needed). Whatever else the open decides, the early stats
// are stopped and waited for before it completes.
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
// of the entries, when the file has any, follow (valueBytes), moved with their entries.
//
// An open of the stored list (OpenRequest::storedList) checks the file's own paths as if the
// caller had listed them, when a caller could have (in ascending byte order, each fitting the
// root; otherwise the list is one of no files), and puts that list after everything else, each
// path followed by a NUL (storedListBytes: the path bytes and one NUL per entry), so that the
// caller can compare it with the list it meant with one comparison of bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache/cache.h"
#include "cache/cache_path.h"
#include "cache/entry_engine.h"
#include "cache/format.h"
#include "cache/lock.h"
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
  // With reportChanges and an empty list: the stored list stands for the caller's when it
  // could be one (the cache class's cacheSessionOpenStored).
  bool storedList = false;

  bool hasHints = false;
  const uint8_t* hints = nullptr;
  size_t hintBytes = 0;
  uint32_t hintCount = 0;

  const char* root = "";  // NUL-terminated; "" is the file-system root
  size_t rootLength = 0;
};

// For a list of exactly `count` NUL-terminated paths in list[0, bytes): the offset of path 0,
// chunk, 2 chunk, ... into starts (ceil(count / chunk) of them). False when the list holds
// another number of NULs or does not end with one.
bool listChunkStarts(const uint8_t* list, size_t bytes, uint64_t count, uint64_t chunk,
                     uint64_t* starts);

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

  // Pool thread, before start(): one non-blocking step of the wait for the cache's lock. Retry:
  // step again after lockRetryMs(), which the owner leaves to the pool's timer rather than a
  // sleeping worker. Done: start() goes on with the lock (or without one: lockFailed). A
  // start() with no step before it waits for the lock on its own thread.
  LockWait::Step lockStep(const WorkerPool* pool);
  uint32_t lockRetryMs() const { return lockWait_.retryDelayMs(); }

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
  // An open of the stored list: how many bytes after the values hold that list, or 0.
  uint64_t storedListBytes = 0;

  // One validation job (BatchJob entry).
  void runJob();

  // Jobs of an open of the stored list. Its caller learns its own list meanwhile (tarvik
  // changed: git lists the same tree), and every core these jobs take slows that: at 10,000
  // files a few jobs still end before git does, and all cores made git a third slower.
  static constexpr int kStoredListJobs = 4;

  // Lists at least this long are stat'ed early (above): below it, the extra jobs' wake-ups
  // cost about what the overlap saves.
  static constexpr uint32_t kEarlyFrom = 2 * kEntriesPerJob;

 private:
  // The early stats' jobs run this (BatchJob entry).
  struct EarlyStats {
    CacheOpenWork* work = nullptr;
    void runJob() { work->runEarly(); }
  };

  bool decide();  // from start(), after the lock: true when finished there
  bool launchEarly();
  void runEarly();
  void earlyJobEnded();
  void submitValidation();
  bool takeFromEarly(EntryRef e, size_t i) const;
  // From start(): true. `examined`: the entries carry the marks of this open.
  bool finish(CacheStatus s, bool examined = false);
  void writeHeader();
  void recordFolders(bool entries, bool all = false);
  bool planChecks();
  bool mergeStoredList(CacheImage& stored, uint64_t storedValues, const ImageView& from);
  bool appendStoredList();
  void validate();
  bool validateEntry(entry::EntryWorker& w, EntryRef e, const uint8_t* path, size_t length);
  void raiseToChanged() { validation_.store(2, std::memory_order_relaxed); }
  void noteStatChange();

  LockWait lockWait_;
  bool lockStepped_ = false;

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
  int validationJobs_ = 0;

  // The early stats, fixed before their jobs start: the caller's list (a copy of the request's
  // fields, which the open changes meanwhile), the offset of the first path of each chunk, and
  // the fields found at each position (kNoFile where the path names no file). early_ is
  // written by the early jobs, one chunk each, and read by the validation jobs, which start
  // only once every early job has ended.
  const uint8_t* earlyList_ = nullptr;
  size_t earlyBytes_ = 0;
  uint64_t earlyCount_ = 0;
  uint64_t earlyChunk_ = 64;
  uint64_t earlyChunks_ = 0;
  uint64_t* earlyStarts_ = nullptr;
  entry::Fields* early_ = nullptr;
  // Set by start() before its own pass through gate_; read by whoever passes last.
  bool earlyUsable_ = false;   // the validation runs over the caller's list, position by position
  bool finishedHere_ = false;  // start() finished the open: the last one through completes it

  // Shared by the jobs, each on its own line.
  alignas(64) std::atomic<uint64_t> cursor_{0};
  alignas(64) std::atomic<int32_t> validation_{0};  // 0 same, 1 stat changed, 2 changed
  std::atomic<uint8_t> stoppedEarly_{0};
  alignas(64) std::atomic<int32_t> activeJobs_{0};
  alignas(64) std::atomic<int32_t> startedJobs_{0};
  alignas(64) BatchJob<CacheOpenWork> jobs_[kMaxJobs];

  // Shared by the early jobs and start(). gate_ counts the early jobs and start() itself; the
  // one that brings it to zero completes the open or starts its validation.
  alignas(64) std::atomic<uint64_t> earlyCursor_{0};
  alignas(64) std::atomic<int32_t> gate_{0};
  std::atomic<uint8_t> earlyStop_{0};        // start() needs no more early stats
  std::atomic<uint8_t> earlyIncomplete_{0};  // some position was never stat'ed
  EarlyStats early{};
  alignas(64) BatchJob<EarlyStats> earlyJobs_[kMaxJobs];
};

}  // namespace tarvik
