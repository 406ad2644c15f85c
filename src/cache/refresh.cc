// The refresh before a store: every entry that is not Current is brought up to date with the
// file system by the jobs of an EntryRefresh (cache/write.h), through the per-entry engine.
//
// What the refresh hashes itself is read after the caller's build began, so it may be newer
// than what the build read. An entry whose file was stamped at or after that moment, or
// changed while it was read, is stored unvouched (format::kUnvouchedSize): the next open finds
// it changed whatever the file holds by then.
#include "cache/entry_engine.h"
#include "cache/write.h"

namespace tarvik {
namespace {

using entry::EntryWorker;
using entry::Fields;
using format::kMarkCurrent;
using format::kMarkModified;
using format::kMarkPending;
using format::kMarkStale;

// What one refresh job knows besides the entry: its worker and the caller's moment.
struct Refresher {
  EntryWorker& worker;
  int64_t beganNs;

  // Whether content hashed for stat fields `seen` may be newer than what the caller built
  // from. `after` is the descriptor's stat once the read was over (all zero: the file was
  // not opened, so nothing was read).
  bool newerThanBuild(const Fields& seen, const Fields& after) const {
    if (stampMayFollow(seen.mtimeNs, beganNs) || stampMayFollow(seen.ctimeNs, beganNs)) {
      return true;
    }
    return !(after == Fields{}) && !(after == seen);
  }

  // Stores `digest` for `fields`, or the entry unvouched, with the marks `marks`.
  void store(EntryRef e, const Fields& fields, XXH128_hash_t digest, bool unvouched,
             uint64_t marks) const {
    if (unvouched) {
      entry::storeFields(e, {fields.inode, fields.mtimeNs, fields.ctimeNs, format::kUnvouchedSize});
      e.setDigest(format::kUnvouchedDigestLow, format::kUnvouchedDigestHigh);
    } else {
      entry::storeFields(e, fields);
      entry::storeDigest(e, digest);
      if (worker.racy(fields)) e.setCtimeNs(0);
    }
    e.addMarks(marks);
  }

  // No mark, or any entry of a fresh image: everything comes from the opened file. `modified`
  // is the bit the refresh sets on such an entry whatever happens (cacheWriteNew sets none).
  void fresh(EntryRef e, uint64_t modified) const {
    Fields fields, after;
    XXH128_hash_t digest;
    if (worker.hashNew(&fields, &digest, &after) != entry::NewOutcome::Hashed) {
      e.clear(modified);
      return;
    }
    store(e, fields, digest, newerThanBuild(fields, after), modified);
  }

  // Not examined since the open: the stat decides whether the digest still holds.
  void pending(EntryRef e) const {
    Fields before = entry::fieldsOf(e);
    Fields now;
    if (!worker.stat(&now)) {
      e.clear(kMarkModified);
      return;
    }
    if (now == before) {
      entry::storeFields(e, now);
      return;
    }
    Fields after;
    XXH128_hash_t digest = worker.hashWhole(&after);
    bool changed = !entry::sameDigest(e, digest);
    store(e, now, digest, newerThanBuild(now, after), changed ? kMarkModified : 0);
  }

  // Stat fields current since the open, digest not: only the content is read. An entry the
  // open found gone holds no fields to read by: it is looked for again, as if not examined
  // (its empty fields would otherwise get the digest of empty content, which a file that
  // appears empty later would match).
  void stale(EntryRef e) const {
    Fields fields = entry::fieldsOf(e);
    if (fields == Fields{}) return pending(e);
    Fields after = fields;  // nothing read for an empty file
    XXH128_hash_t digest = fields.size == 0 ? entry::kEmptyDigest : worker.hashWhole(&after);
    // The marks stay: JavaScript reads a refreshed image's marks.
    uint64_t marks = e.mark() | (entry::sameDigest(e, digest) ? 0 : kMarkModified);
    store(e, fields, digest, newerThanBuild(fields, after), marks);
  }
};

}  // namespace

bool stampMayFollow(uint64_t stampNs, int64_t momentNs) {
  constexpr int64_t kSecondNs = 1'000'000'000;
  uint64_t within = stampNs % kSecondNs;
  int64_t tick = kSecondNs;
  if (within != 0) {
    tick = 1;
    for (; within % 10 == 0; within /= 10) tick *= 10;
  }
  // Signed: a time before 1970 is old; one in the future follows every moment.
  return static_cast<int64_t>(stampNs) > momentNs - 2 * tick;
}

void EntryRefresh::start(size_t busy) {
  int t = parallelism(0, busy, 8, 4);
  size_t c = view.count / (8 * static_cast<size_t>(t));
  chunk = c < 4 ? 4 : c > 64 ? 64 : c;
  size_t n = (view.count + chunk - 1) / chunk;
  int jobCount = static_cast<int>(n < static_cast<size_t>(t) ? n : t);
  counter.unfinished.store(jobCount, std::memory_order_relaxed);
  for (int i = 0; i < jobCount; ++i) jobs[i].ctx = this;
  // The last job may finish, and the owner be gone, before submitBatch returns.
  WorkerPool* p = pool;
  p->submitBatch(jobs, jobCount, jobCount);
}

void EntryRefresh::runJob() {
  EntryWorker worker(root->data(), root->size(), rootFd);
  const Refresher refresher{worker, beganNs};
  const size_t count = view.count;
  while (!stopped()) {
    size_t start = cursor.next.fetch_add(chunk, std::memory_order_relaxed);
    if (start >= count) break;
    if (start > 0 && view.pathEnd(start - 1) > view.pathBytes) break;
    size_t end = start + chunk < count ? start + chunk : count;
    // Before any stat of the chunk: an earlier clock only makes the racy rule stricter.
    worker.readClock();
    for (size_t i = start; i < end; ++i) {
      const uint8_t* path;
      size_t length;
      if (!view.path(i, &path, &length)) break;  // the rest of this chunk stays as it is
      EntryRef e = view.entry(i);
      uint64_t mark = rule == RefreshRule::AllNew ? 0 : e.mark();
      if (mark == kMarkCurrent) continue;
      if (!worker.setPath(path, length)) continue;  // names no file under this root
      if (mark == kMarkPending) {
        refresher.pending(e);
      } else if (mark == kMarkStale) {
        refresher.stale(e);
      } else {
        refresher.fresh(e, rule == RefreshRule::AllNew ? 0 : kMarkModified);
      }
    }
  }
  if (counter.finishOne()) finished(owner);
}

}  // namespace tarvik
