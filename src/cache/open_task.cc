#include "cache/open_task.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "cache/folders.h"
#include "cache/lock.h"
#include "cache/relist.h"

namespace tarvik {
namespace {

struct Piece {
  const uint8_t* data;
  size_t length;
};

// Byte order, a prefix before every longer path it begins.
bool pieceLess(const Piece& a, const Piece& b) {
  int c = std::memcmp(a.data, b.data, a.length < b.length ? a.length : b.length);
  return c != 0 ? c < 0 : a.length < b.length;
}

// The caller's hints, sorted for lookup. The end of the array also ends a hint; empty pieces
// are none.
class HintSet {
 public:
  ~HintSet() { std::free(pieces_); }
  bool build(const uint8_t* bytes, size_t length) {
    size_t most = 1;
    for (const uint8_t* p = bytes; (p = static_cast<const uint8_t*>(std::memchr(
                                        p, 0, static_cast<size_t>(bytes + length - p))));
         ++p) {
      ++most;
    }
    pieces_ = static_cast<Piece*>(std::malloc(most * sizeof(Piece)));
    if (pieces_ == nullptr) return false;
    const uint8_t* end = bytes + length;
    for (const uint8_t* p = bytes; p < end;) {
      auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      const uint8_t* stop = nul != nullptr ? nul : end;
      if (stop > p) pieces_[count_++] = {p, static_cast<size_t>(stop - p)};
      p = stop + 1;
    }
    std::sort(pieces_, pieces_ + count_, pieceLess);
    return true;
  }
  bool contains(const uint8_t* data, size_t length) const {
    Piece key{data, length};
    const Piece* at = std::lower_bound(pieces_, pieces_ + count_, key, pieceLess);
    return at != pieces_ + count_ && at->length == length &&
           std::memcmp(at->data, data, length) == 0;
  }

 private:
  Piece* pieces_ = nullptr;
  size_t count_ = 0;
};

// Byte order of two paths: memcmp over the shorter length, then the shorter first.
int comparePaths(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  int c = std::memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// Whether the image's paths are strictly ascending (false for inconsistent end offsets).
bool ascending(const ImageView& v) {
  const uint8_t* prev = nullptr;
  size_t prevLength = 0;
  for (uint32_t i = 0; i < v.count; ++i) {
    const uint8_t* p;
    size_t n;
    if (!v.path(i, &p, &n)) return false;
    if (prev != nullptr && comparePaths(prev, prevLength, p, n) >= 0) return false;
    prev = p;
    prevLength = n;
  }
  return true;
}

// Whether the stored paths could be a caller's list, as the cache class hands lists over: in
// strictly ascending byte order, each one reachable under the root. Only such a list is
// taken for the caller's in an open of the stored list.
bool listableAsStored(const ImageView& view, const OpenRequest& r) {
  if (view.count == 0 || !ascending(view)) return false;
  const size_t room = entry::EntryWorker(r.root, r.rootLength, -1).room();
  for (uint32_t i = 0; i < view.count; ++i) {
    const uint8_t* p;
    size_t n;
    if (!view.path(i, &p, &n) || n > room) return false;
  }
  return true;
}

// The caller's list names exactly the image's paths, in the image's order.
bool sameList(const OpenRequest& r, const ImageView& view) {
  return listNamesImagePaths(r.list, r.listBytes, r.requestedCount, view);
}

}  // namespace

CacheOpenWork::~CacheOpenWork() {
  std::free(checkList_);
  std::free(earlyStarts_);
  std::free(early_);
}

void CacheOpenWork::writeHeader() {
  uint8_t* h = image.bytes.get();
  if (h == nullptr) return;
  setImageMagic(h);
  storeU32(h + format::kVersion, request.expectedVersion);
  if (request.hasFingerprint) {
    std::memcpy(h + format::kFingerprint, request.expectedFingerprint, 16);
  }
}

bool CacheOpenWork::finish(CacheStatus s, bool examined) {
  if (!image) {
    valueBytes = 0;
    storedListBytes = 0;
    if (request.listBytes != 0 && request.requestedCount != 0) {
      image = buildFreshImage(request.list, request.listBytes, request.requestedCount, 0, 0, 0, 0);
    }
    if (!image) {
      image.bytes.reset(static_cast<uint8_t*>(std::calloc(1, format::kHeaderSize)));
      image.length = image.bytes ? format::kHeaderSize : 0;
      request.requestedCount = 0;
    }
  }
  writeHeader();
  // Unless the entries were marked, none was examined: each is one a write hashes itself.
  recordFolders(true, !examined);
  status = s;
  return true;
}

LockWait::Step CacheOpenWork::lockStep(const WorkerPool* pool) {
  // Given up: start() finds the same and reports the lock failed.
  if (cancel->cancelled() || pool->stopping()) return LockWait::Step::Done;
  if (!lockStepped_) {
    lockStepped_ = true;
    lockWait_ =
        LockWait(LockWait::Goal::Exclusive, request.cachePath, request.lockTimeoutMs, cancel);
  }
  return lockWait_.step();
}

// What a write under this lock compares the way to each file it hashes itself with
// (cache/folders.h): the root, and the folders of the entries it will hash. An open that
// found nothing changed leaves no entry to hash, so it records the root alone (a write given
// new paths judges those by their stamps).
void CacheOpenWork::recordFolders(bool entries, bool all) {
  FolderRecordBuilder builder;
  if (entries && image) {
    uint8_t* h = image.bytes.get();
    CacheCounts k = CacheCounts::of(h);
    // An image of no entries has no body to view.
    if (k.entries > 0 && !builder.addRefreshed(ImageView::of(h), all)) return;
  }
  lock.setFolders(builder.finish(request.root, request.rootLength, rootFd_.get()));
}

bool CacheOpenWork::start(WorkerPool* pool, void (*finished)(void*), void* owner) {
  pool_ = pool;
  finished_ = finished;
  owner_ = owner;
  fileVersion = request.expectedVersion;
  if (cancel->cancelled() || pool->stopping()) {
    lockFailed = true;
    return true;
  }
  if (lockStepped_) {
    lockFault = lockWait_.fault();
    lock = lockWait_.takeLock();
  } else {
    lock = lockExclusive(request.cachePath, request.lockTimeoutMs, cancel, &lockFault);
  }
  if (lock.fd() < 0) {
    lockFailed = true;
    return true;
  }

  // After the lock: no other user of the cache records the files while they are stat'ed.
  const bool early = launchEarly();
  const bool done = decide();
  if (!early) {
    if (!done) submitValidation();
    return done;
  }
  // The early fields stand for the stored entries only position by position over the same
  // list, with every entry to validate.
  earlyUsable_ = !done && !merged_ && checkList_ == nullptr;
  finishedHere_ = done;
  if (!earlyUsable_) earlyStop_.store(1, std::memory_order_relaxed);
  if (gate_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  // Every early job has ended.
  if (done) return true;
  submitValidation();
  return false;
}

// Locked: reads and decides. True when the open finished here; false when the validation
// jobs are planned (submitValidation starts them).
bool CacheOpenWork::decide() {
  WorkerPool* pool = pool_;
  CacheFileRead read;
  readCacheFile(lock.fd(), &read);
  statHash = read.statHash;
  if (read.headerValid) fileVersion = read.version;
  if (!read.image) return finish(CacheStatus::NoCache);

  uint8_t* header = read.image.bytes.get();
  static constexpr uint8_t kNoFingerprint[16] = {};
  const uint8_t* expected = request.hasFingerprint ? request.expectedFingerprint : kNoFingerprint;
  CacheStatus provisional = CacheStatus::Unchanged;
  if (read.version != request.expectedVersion) {
    provisional = CacheStatus::VersionMismatch;
  } else if (std::memcmp(header + format::kFingerprint, expected, 16) != 0) {
    provisional = CacheStatus::FingerprintMismatch;
  }

  // Every time, even for a file whose stat hash the caller remembers: that hash is reported
  // for files refused here too, and must not let such a file through on the next open.
  ImageView view = ImageView::of(header);
  if (view.count > 0 && !storedPathsValid(view)) return finish(CacheStatus::NoCache);

  const bool changes = request.reportChanges;
  // An empty list is the stored one, unless changes are asked for: then it is a list of none,
  // but for an open of the stored list that a caller's own list could be.
  const bool storedTaken =
      changes && request.listBytes == 0 && request.storedList && listableAsStored(view, request);
  const bool stored = request.listBytes == 0 && (!changes || storedTaken);
  if (request.listBytes == 0) request.requestedCount = stored ? view.count : 0;
  auto takeIfSameCount = [&] {
    // Nothing stored under another version or fingerprint is the caller's to compare with.
    if (view.count == request.requestedCount && !changes) image = std::move(read.image);
  };
  if (provisional != CacheStatus::Unchanged) {
    takeIfSameCount();
    return finish(provisional);
  }
  // Nothing to validate. A caller that counts no files yet lists some falls through to the
  // list comparison, which fails: entries nobody examined are never reported unchanged.
  if (request.requestedCount == 0 && view.count == 0) {
    image = std::move(read.image);
    return finish(CacheStatus::Unchanged);
  }
  const bool listDiffers =
      request.listBytes != 0 ? !sameList(request, view) : !stored && view.count != 0;
  if (listDiffers && !changes) {
    takeIfSameCount();
    // Another length: the caller's list, with the payloads and user header still its own.
    if (!image) {
      image = relistImage(header, request.list, request.listBytes, request.requestedCount,
                          EntryCarry::None);
    }
    return finish(CacheStatus::Changed);
  }

  if (listDiffers) {
    if (!mergeStoredList(read.image, read.valueBytes, view)) return finish(CacheStatus::NoCache);
    view = ImageView::of(image.bytes.get());
  } else {
    image = std::move(read.image);
    valueBytes = read.valueBytes;
    if (storedTaken && !appendStoredList()) return finish(CacheStatus::NoCache);
    view = ImageView::of(image.bytes.get());
  }
  if (cancel->cancelled() || pool->stopping()) return finish(CacheStatus::NoCache);
  view_ = view;
  if (!planChecks()) return true;

  int cap = std::min(kMaxJobs, maxPoolThreads());
  // An open of the stored list runs beside what its caller waits for (bench/NOTES.md).
  if (storedTaken) cap = std::min(cap, kStoredListJobs);
  int jobs = parallelism(0, checkCount_, cap, kEntriesPerJob);
  uint64_t chunk = checkCount_ / (uint64_t(jobs) * 8);
  chunkSize_ = std::clamp<uint64_t>(chunk, 4, 64);
  uint64_t chunks = (checkCount_ + chunkSize_ - 1) / chunkSize_;
  if (uint64_t(jobs) > chunks) jobs = static_cast<int>(chunks);
  if (jobs < 1) jobs = 1;
  validationJobs_ = jobs;

  // Beyond a few entries, one open of the root saves resolving it again for every file (the
  // early stats opened it already).
  if (!rootFd_ && view_.count > 3) rootFd_ = entry::openRootDir(request.root);
  return false;
}

void CacheOpenWork::submitValidation() {
  const int jobs = validationJobs_;
  cursor_.store(0, std::memory_order_relaxed);
  validation_.store(lostFile_ ? 2 : 0, std::memory_order_relaxed);
  activeJobs_.store(jobs, std::memory_order_relaxed);
  startedJobs_.store(jobs, std::memory_order_relaxed);
  for (int j = 0; j < kMaxJobs; ++j) jobs_[j].ctx = this;
  pool_->submitBatch(jobs_, jobs, jobs);
}

namespace {

// 0x80 in each byte of `w` that is zero, 0 in every other.
inline uint64_t zeroBytes(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}

}  // namespace

// A word at a time: a chunk's worth of paths costs a few loads, not a search per path.
bool listChunkStarts(const uint8_t* list, size_t bytes, uint64_t count, uint64_t chunk,
                     uint64_t* starts) {
  if (bytes == 0 || list[bytes - 1] != 0) return false;
  uint64_t seen = 0;  // NULs so far
  uint64_t next = chunk;
  starts[0] = 0;
  auto nul = [&](size_t at) {
    ++seen;
    if (seen == next) {
      if (seen < count) starts[seen / chunk] = at + 1;
      next += chunk;
    }
  };
  size_t at = 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t w;
    std::memcpy(&w, list + at, 8);
    uint64_t z = zeroBytes(w);
    if (z == 0) continue;
    const auto found = static_cast<uint64_t>(__builtin_popcountll(z));
    if (seen + found < next) {
      seen += found;
      continue;
    }
    for (; z != 0; z &= z - 1) {
      // Byte order: the lowest set bit is the first byte on little-endian machines.
      size_t byte = static_cast<size_t>(__builtin_ctzll(z)) / 8;
      if constexpr (std::endian::native == std::endian::big) byte = 7 - byte;
      nul(at + byte);
    }
  }
  for (; at < bytes; ++at) {
    if (list[at] == 0) nul(at);
  }
  return seen == count;
}

bool CacheOpenWork::launchEarly() {
  const uint64_t n = request.requestedCount;
  if (request.hasHints || request.listBytes == 0 || n < kEarlyFrom || n > format::kMaxCount) {
    return false;
  }
  const int cap = std::min(kMaxJobs, maxPoolThreads());
  int jobs = parallelism(0, n, cap, kEntriesPerJob);
  earlyChunk_ = std::clamp<uint64_t>(n / (uint64_t(jobs) * 8), 4, 64);
  earlyChunks_ = (n + earlyChunk_ - 1) / earlyChunk_;
  if (uint64_t(jobs) > earlyChunks_) jobs = static_cast<int>(earlyChunks_);
  earlyStarts_ = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * earlyChunks_));
  early_ = static_cast<entry::Fields*>(std::malloc(sizeof(entry::Fields) * n));
  if (earlyStarts_ == nullptr || early_ == nullptr ||
      !listChunkStarts(request.list, request.listBytes, n, earlyChunk_, earlyStarts_)) {
    return false;  // the open goes on without: the destructor frees what was had
  }
  earlyList_ = request.list;
  earlyBytes_ = request.listBytes;
  earlyCount_ = n;
  rootFd_ = entry::openRootDir(request.root);
  earlyCursor_.store(0, std::memory_order_relaxed);
  gate_.store(jobs + 1, std::memory_order_relaxed);
  early.work = this;
  for (int j = 0; j < jobs; ++j) earlyJobs_[j].ctx = &early;
  pool_->submitBatch(earlyJobs_, jobs, jobs);
  return true;
}

void CacheOpenWork::runEarly() {
  UniqueFd ownRoot;
  if (earlyCount_ >= 2 * uint64_t{kEntriesPerJob}) ownRoot = entry::reopenDir(rootFd_.get());
  entry::EntryWorker worker(request.root, request.rootLength,
                            ownRoot ? ownRoot.get() : rootFd_.get());
  const uint8_t* end = earlyList_ + earlyBytes_;
  for (;;) {
    if (earlyStop_.load(std::memory_order_relaxed) != 0 || cancel->cancelled() ||
        pool_->stopping()) {
      if (earlyCursor_.load(std::memory_order_relaxed) < earlyChunks_) {
        earlyIncomplete_.store(1, std::memory_order_relaxed);
      }
      break;
    }
    const uint64_t k = earlyCursor_.fetch_add(1, std::memory_order_relaxed);
    if (k >= earlyChunks_) break;
    const uint64_t first = k * earlyChunk_;
    const uint64_t last = std::min(first + earlyChunk_, earlyCount_);
    const uint8_t* p = earlyList_ + earlyStarts_[k];
    for (uint64_t i = first; i < last; ++i) {
      // The scan counted a NUL after every path.
      auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      entry::Fields f;
      if (!worker.setPath(p, static_cast<size_t>(nul - p)) || !worker.stat(&f)) f = entry::kNoFile;
      early_[i] = f;
      p = nul + 1;
    }
  }
  earlyJobEnded();
}

void CacheOpenWork::earlyJobEnded() {
  if (gate_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last one through: start() has decided, and every early stat is in early_.
  if (finishedHere_) {
    finished_(owner_);
    return;
  }
  submitValidation();
}

// Whether the early stat of position i shows entry i as stored: then it is taken as
// validating it does (unchanged, the digest kept) without another stat.
bool CacheOpenWork::takeFromEarly(EntryRef e, size_t i) const {
  const entry::Fields& seen = early_[i];
  if (recordsNoFile(e)) {
    if (seen != entry::kNoFile) return false;
    e.setWord0(format::kMarkCurrent);  // absent when stored and absent now
    return true;
  }
  if (seen != entry::fieldsOf(e)) return false;
  entry::storeFields(e, seen);
  e.addMarks(format::kMarkCurrent);
  return true;
}

// The caller's list with what the stored image knows of it: the entry of each path on both
// lists (to be validated like any other), no entry for the paths new to the list, and the
// stored paths the caller no longer lists after the image. Both lists are in ascending byte
// order, so one merge pass pairs them; when either is not (a caller of the flat function, a
// file written elsewhere), nothing is paired and every path counts as added or removed.
bool CacheOpenWork::mergeStoredList(CacheImage& stored, uint64_t storedValues,
                                    const ImageView& from) {
  const uint8_t* old = stored.bytes.get();
  CacheImage fresh;
  if (request.requestedCount > 0) {
    fresh =
        relistImage(old, request.list, request.listBytes, request.requestedCount, EntryCarry::None);
  } else {
    // No paths: the header and the uncompressed payload alone; a cache of no files has no
    // body, so no room for the compressed payload.
    CacheCounts k = CacheCounts::of(old);
    fresh = buildFreshImage(nullptr, 0, 0, 0, 0, k.uncompressedCount, k.uncompressedBytes);
    if (fresh) {
      std::memcpy(fresh.bytes.get() + format::kUserHeader, old + format::kUserHeader, 32);
      std::memcpy(fresh.bytes.get() + format::kHeaderSize, old + format::kHeaderSize,
                  k.bodyOffset() - format::kHeaderSize);
    }
  }
  if (!fresh) return false;
  ImageView to = ImageView::of(fresh.bytes.get());
  const bool pairable = ascending(from) && ascending(to);

  // One walk to size the stored-only paths, one to pair and copy.
  auto walk = [&](auto&& onRemoved, auto&& onPair, auto&& onAdded) {
    const uint8_t *a = nullptr, *b = nullptr;
    size_t la = 0, lb = 0;
    uint32_t i = 0;
    uint32_t j = 0;
    while (pairable && i < from.count && j < to.count) {
      from.path(i, &a, &la);
      to.path(j, &b, &lb);
      int c = comparePaths(a, la, b, lb);
      if (c < 0) {
        onRemoved(i, a, la);
        ++i;
      } else if (c > 0) {
        onAdded(j++);
      } else {
        onPair(i++, j++);
      }
    }
    for (; i < from.count; ++i) {
      if (from.path(i, &a, &la)) onRemoved(i, a, la);
    }
    for (; j < to.count; ++j) onAdded(j);
  };
  uint64_t tail = 0;
  // A path recorded absent that leaves the list takes nothing with it.
  auto lost = [&](uint32_t i) { return !recordsNoFile(from.entry(i)); };
  // The stored values go with their entries; the paths new to the list have none.
  const uint8_t* oldValueEnds = old + stored.length;
  const uint8_t* oldValues = oldValueEnds + 4 * uint64_t{from.count};
  auto valueStart = [&](uint32_t i) { return i == 0 ? 0 : loadU32(oldValueEnds + 4 * (i - 1)); };
  auto valueLength = [&](uint32_t i) {
    return loadU32(oldValueEnds + 4 * uint64_t{i}) - valueStart(i);
  };
  const bool carryValues = storedValues != 0 && to.count != 0;
  uint64_t values = carryValues ? 4 * uint64_t{to.count} : 0;
  walk(
      [&](uint32_t i, const uint8_t*, size_t n) {
        if (lost(i)) tail += n + 1;
      },
      [&](uint32_t i, uint32_t) {
        if (carryValues) values += valueLength(i);
      },
      [](uint32_t) {});
  if (tail + values > 0) {
    void* grown =
        std::realloc(fresh.bytes.get(), fresh.length + static_cast<size_t>(tail + values));
    if (grown == nullptr) return false;
    (void)fresh.bytes.release();
    fresh.bytes.reset(static_cast<uint8_t*>(grown));
    to = ImageView::of(fresh.bytes.get());
  }
  uint8_t* removed = fresh.bytes.get() + fresh.length;
  uint8_t* valueEnds = removed + tail;
  uint8_t* valueData = valueEnds + 4 * uint64_t{carryValues ? to.count : 0};
  uint32_t valueEnd = 0;
  walk(
      [&](uint32_t i, const uint8_t* p, size_t n) {
        if (!lost(i)) return;
        std::memcpy(removed, p, n);
        removed[n] = 0;
        removed += n + 1;
      },
      [&](uint32_t i, uint32_t j) {
        EntryRef e = to.entry(j);
        std::memcpy(e.bytes(), from.entry(i).bytes(), format::kEntrySize);
        e.setWord0(e.inode());  // marks are memory-only: a stored one means nothing
        if (!carryValues) return;
        // Pairs and new paths come in ascending order of j, so the ends fill in order.
        uint32_t n = valueLength(i);
        std::memcpy(valueData + valueEnd, oldValues + valueStart(i), n);
        valueEnd += n;
        storeU32(valueEnds + 4 * uint64_t{j}, valueEnd);
      },
      [&](uint32_t j) {
        to.entry(j).setWord0(format::kMarkModified);
        if (carryValues) storeU32(valueEnds + 4 * uint64_t{j}, valueEnd);
      });

  fresh.length += static_cast<size_t>(tail);
  image = std::move(fresh);
  valueBytes = values;
  lostFile_ = tail > 0;
  merged_ = true;
  return true;
}

// The stored paths after the values, as an EncodedPathList: the caller of a stored-list open
// compares its own list with these bytes. The image moves, so views of it are made after.
bool CacheOpenWork::appendStoredList() {
  ImageView view = ImageView::of(image.bytes.get());
  if (view.count == 0) return true;
  const uint64_t bytes = uint64_t{view.pathBytes} + view.count;
  const size_t at = image.length + static_cast<size_t>(valueBytes);
  void* grown = std::realloc(image.bytes.get(), at + static_cast<size_t>(bytes));
  if (grown == nullptr) return false;
  (void)image.bytes.release();
  image.bytes.reset(static_cast<uint8_t*>(grown));
  view = ImageView::of(image.bytes.get());
  uint8_t* out = image.bytes.get() + at;
  for (uint32_t i = 0; i < view.count; ++i) {
    const uint8_t* p;
    size_t n;
    // The stored paths passed their checks before this.
    if (!view.path(i, &p, &n)) return false;
    std::memcpy(out, p, n);
    out[n] = 0;
    out += n + 1;
  }
  storedListBytes = bytes;
  return true;
}

// Marks every entry and lists those the jobs must examine. False when the open finished here.
bool CacheOpenWork::planChecks() {
  const uint32_t c = view_.count;
  const bool emptyHints = request.hasHints && request.hintCount == 0 && request.hintBytes == 0;
  // A count of hints with no hint bytes (a zero-length view) names nothing that could be looked
  // up, so it vouches for nothing either: every entry is validated, never taken as Unchanged.
  const bool useHints = request.hasHints && request.hints != nullptr && request.hintBytes != 0 &&
                        request.hintCount > 0;
  // No hints, or hints that cannot be read as a list: every entry may have changed.
  const bool checkAll = !emptyHints && !useHints;
  // A path new to the list is checked whatever the hints say: nothing vouches for it. It is
  // checked as a file recorded absent, so that it counts only if it is there.
  auto takeNew = [&](uint32_t i) {
    EntryRef e = view_.entry(i);
    if (!merged_ || e.word0() != format::kMarkModified) return false;
    e.setWord0(format::kMarkPending);
    checkList_[checkCount_++] = i;
    return true;
  };
  if (checkAll && !merged_) {
    for (uint32_t i = 0; i < c; ++i) view_.entry(i).addMarks(format::kMarkPending);
    checkCount_ = c;
    return true;
  }

  HintSet hints;
  checkList_ = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (c > 0 ? c : 1)));
  if (checkList_ == nullptr || (useHints && !hints.build(request.hints, request.hintBytes))) {
    // Without memory for the lookup nothing can be vouched for.
    image = CacheImage();
    return !finish(CacheStatus::NoCache);
  }
  for (uint32_t i = 0; i < c; ++i) {
    if (takeNew(i)) continue;
    EntryRef e = view_.entry(i);
    const uint8_t* path = nullptr;
    size_t length = 0;
    // End offsets passed the path check; a path that failed it would be no hint's. An entry
    // stored unvouched (changed during the build that wrote it) is checked whatever the hints
    // say: a watcher that saw nothing since that write cannot vouch for what the build read.
    if (checkAll || isUnvouched(e) ||
        (useHints && view_.path(i, &path, &length) && hints.contains(path, length))) {
      e.addMarks(format::kMarkPending);
      checkList_[checkCount_++] = i;
    } else {
      e.addMarks(format::kMarkCurrent);
    }
  }
  if (checkCount_ == 0) {
    return !finish(lostFile_ ? CacheStatus::Changed : CacheStatus::Unchanged, true);
  }
  return true;
}

void CacheOpenWork::runJob() {
  validate();
  if (activeJobs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last job: every other job's entry writes happened before its decrement.
  int32_t v = validation_.load(std::memory_order_relaxed);
  if (v >= 2) {
    status = CacheStatus::Changed;
  } else if (stoppedEarly_.load(std::memory_order_relaxed) != 0) {
    // Entries nobody examined cannot be vouched for.
    status = CacheStatus::NoCache;
  } else {
    status = v == 1 ? CacheStatus::StatRefreshed : CacheStatus::Unchanged;
  }
  writeHeader();
  // Unchanged: every entry Current from an equal stat, none for a write to hash.
  recordFolders(v != 0 || status != CacheStatus::Unchanged);
  finished_(owner_);
}

void CacheOpenWork::validate() {
  // A job with many entries ahead resolves them from a root of its own.
  UniqueFd ownRoot;
  if (checkCount_ >= 2 * uint64_t{kEntriesPerJob}) ownRoot = entry::reopenDir(rootFd_.get());
  entry::EntryWorker worker(request.root, request.rootLength,
                            ownRoot ? ownRoot.get() : rootFd_.get());
  // Without changes asked for, the first proven change ends every job: the status is known.
  const bool toTheEnd = request.reportChanges;
  const bool early = earlyUsable_ && earlyIncomplete_.load(std::memory_order_relaxed) == 0;
  for (;;) {
    if (!toTheEnd && validation_.load(std::memory_order_relaxed) > 1) return;
    if (cancel->cancelled() || pool_->stopping()) {
      if (cursor_.load(std::memory_order_relaxed) < checkCount_) {
        stoppedEarly_.store(1, std::memory_order_relaxed);
      }
      return;
    }
    uint64_t start = cursor_.fetch_add(chunkSize_, std::memory_order_relaxed);
    if (start >= checkCount_) return;
    uint64_t end = std::min(start + chunkSize_, checkCount_);
    worker.readClock();
    for (uint64_t p = start; p < end; ++p) {
      size_t i = checkList_ != nullptr ? checkList_[p] : p;
      const uint8_t* path;
      size_t length;
      if (!view_.path(i, &path, &length)) {
        raiseToChanged();
        return;
      }
      EntryRef e = view_.entry(i);
      uint64_t mark = e.mark();
      if (mark == format::kMarkCurrent) continue;
      if (mark != format::kMarkPending) {
        // Marks from the file itself: nothing of this entry can be trusted, so it is new.
        raiseToChanged();
        if (!toTheEnd) return;
        e.clear(format::kMarkModified);
        continue;
      }
      if (early && takeFromEarly(e, i)) continue;
      if (!validateEntry(worker, e, path, length)) {
        raiseToChanged();
        if (!toTheEnd) return;
      }
    }
  }
}

// False when the entry proves the cache changed.
bool CacheOpenWork::validateEntry(entry::EntryWorker& w, EntryRef e, const uint8_t* path,
                                  size_t length) {
  // A path that does not fit after the root cannot be checked, so it cannot be trusted.
  if (!w.setPath(path, length)) return false;
  const bool wasAbsent = recordsNoFile(e);
  entry::Fields now;
  // Any failure (no such file, a parent that is a file, a link loop, a folder it may not
  // search) means there is no file to read at that path.
  if (!w.stat(&now)) {
    if (wasAbsent) {
      // Absent when stored and absent now: as stored.
      e.setWord0(format::kMarkCurrent);
      return true;
    }
    e.clear(format::kMarkStale);
    return false;
  }
  if (wasAbsent) {
    // Recorded absent, there now: nothing stored describes it, so it is new, whatever its
    // digest (the empty one would match an empty file).
    noteStatChange();
    e.clear(format::kMarkModified);
    return false;
  }
  const entry::Fields old = entry::fieldsOf(e);
  entry::storeFields(e, now);
  if (now == old) {
    e.addMarks(format::kMarkCurrent);
    return true;
  }
  noteStatChange();
  if (now.size != old.size) {
    e.addMarks(format::kMarkStale);  // the digest stays the old one
    return false;
  }
  XXH128_hash_t digest = now.size == 0 ? entry::kEmptyDigest : w.hashBySize(now.size);
  const bool same = entry::sameDigest(e, digest);
  entry::storeDigest(e, digest);
  e.addMarks(format::kMarkCurrent);
  if (!same && request.reportChanges) e.addMarks(format::kMarkModified);
  // The status above is the truth about this open. What the image keeps for the next one must
  // not vouch for content that may still change within the stat's timestamp tick: a zero
  // ctime makes the next open hash the file again.
  if (w.racy(now)) e.setCtimeNs(0);
  return same;
}

// The first stat change of the open: hashing may follow, so one more job joins.
void CacheOpenWork::noteStatChange() {
  int32_t expected = 0;
  if (!validation_.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) return;
  const int limit = std::min(kMaxJobs, maxPoolThreads());
  int32_t k = startedJobs_.fetch_add(1, std::memory_order_relaxed);
  if (k >= limit) {
    startedJobs_.store(limit, std::memory_order_relaxed);
    return;
  }
  // Counted before it is queued, so that the count cannot reach zero without it.
  activeJobs_.fetch_add(1, std::memory_order_relaxed);
  pool_->submitBatch(&jobs_[k], 1, 1);
  pool_->ensureThreads(k + 1);
}

}  // namespace tarvik
