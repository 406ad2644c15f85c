// The refresh before a store: every entry that is not Current is brought up to date with the
// file system by the jobs of an EntryRefresh (cache/write.h), through the per-entry engine.
//
// What the refresh hashes itself is read after the caller's build began, so it may be newer
// than what the build read, or another file altogether. An entry is stored unvouched
// (format.h isUnvouched), so that the next open finds it changed whatever the file holds by
// then, when
//   - its file was stamped at or after that moment, or changed while it was read;
//   - the way to it changed since (cache/folders.h): the root or its folder is not the one the
//     open recorded, or a link on its last step is new;
//   - no regular file is there now but the build may have found one (the open reported one,
//     or the nearest folder on the way had an entry made or removed since): stored with zero
//     stamps, so the next open says removed, or changed when something is there again.
// An empty file is read and judged as any other: the digest of empty content is only what
// the read found, never assumed from a size.
#include "cache/entry_engine.h"
#include "cache/folders.h"
#include "cache/write.h"

namespace tarvik {
namespace {

using entry::EntryWorker;
using entry::Fields;
using format::kMarkCurrent;
using format::kMarkModified;
using format::kMarkPending;
using format::kMarkStale;

// What one refresh job knows besides the entry: its worker, its view of the way to each file,
// the caller's moment, and the entry's path (set before each entry).
struct Refresher {
  EntryWorker& worker;
  WayCheck& way;
  int64_t beganNs;
  const uint8_t* path = nullptr;
  size_t length = 0;

  // Whether content hashed for stat fields `seen` may be other than what the caller built
  // from. `after` is the descriptor's stat once the read was over (all zero: the file was not
  // opened, so nothing was read).
  bool newerThanBuild(const Fields& seen, const Fields& after) const {
    if (stampMayFollow(seen.mtimeNs, beganNs) || stampMayFollow(seen.ctimeNs, beganNs)) {
      return true;
    }
    if (!(after == Fields{}) && !(after == seen)) return true;
    return way.wayChanged(path, length);
  }

  // Stores `digest` for `fields`, or the entry unvouched, with the marks `marks`.
  void store(EntryRef e, const Fields& fields, XXH128_hash_t digest, bool unvouched,
             uint64_t marks) const {
    if (unvouched) {
      storeUnvouched(e, fields.inode, fields.mtimeNs, fields.ctimeNs);
    } else {
      entry::storeFields(e, fields);
      entry::storeDigest(e, digest);
      if (worker.racy(fields)) e.setCtimeNs(0);
    }
    e.addMarks(marks);
  }

  // No regular file at the path now. `seenGone`: the open found none there either, so the
  // build could not have read one unless the way to it changed.
  void gone(EntryRef e, uint64_t marks, bool seenGone) const {
    bool mayHaveRead = seenGone ? way.wayChanged(path, length) : way.mayHaveHeld(path, length);
    if (mayHaveRead) {
      storeUnvouched(e, 0, 0, 0);
      e.addMarks(marks);
    } else {
      e.clear(marks);
    }
  }

  // No mark, or any entry of a fresh image: everything comes from the opened file. `modified`
  // is the bit the refresh sets on such an entry whatever happens (cacheWriteNew sets none).
  void fresh(EntryRef e, uint64_t modified) const {
    Fields fields, after;
    XXH128_hash_t digest;
    if (worker.hashNew(&fields, &digest, &after) != entry::NewOutcome::Hashed) {
      gone(e, modified, false);
      return;
    }
    store(e, fields, digest, newerThanBuild(fields, after), modified);
  }

  // Not examined since the open: the stat decides whether the digest still holds.
  // `seenGone`: the open did examine it, and found no file.
  void pending(EntryRef e, bool seenGone = false) const {
    Fields before = entry::fieldsOf(e);
    Fields now;
    if (!worker.stat(&now)) {
      gone(e, kMarkModified, seenGone);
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
    if (fields == Fields{}) return pending(e, true);
    // Read even when the open saw no bytes: the descriptor's stat after the read is what
    // tells a file emptied, deleted or recreated since the open from the one it saw.
    Fields after;
    XXH128_hash_t digest = worker.hashWhole(&after);
    // The marks stay: JavaScript reads a refreshed image's marks.
    uint64_t marks = e.mark() | (entry::sameDigest(e, digest) ? 0 : kMarkModified);
    store(e, fields, digest, newerThanBuild(fields, after), marks);
  }

  // Current, but confirmed by the open from stamps too recent to prove its content (the open
  // stores such an entry with ctime 0, so that the next open hashes it again). That hash alone
  // cannot tell a file that changed during the build and changed back before the next open
  // (emptied, then empty again: an empty file always hashes to what the open saw). So the
  // entry stays as the open left it only if the file is still the one the open saw, by the
  // same way, and was not stamped at or after the build's moment. The stamp rule matters when
  // everything happens within one tick of the clock: a file caught by the open as a rewrite
  // truncated it, then filled, then recreated empty with its inode number reused (ext4 does
  // at once) can stat exactly as the open saw it, but never with a stamp before the moment.
  void recheck(EntryRef e) const {
    Fields now;
    if (!worker.stat(&now)) {
      gone(e, e.mark(), false);
      return;
    }
    Fields held = entry::fieldsOf(e);
    bool same = now.inode == held.inode && now.mtimeNs == held.mtimeNs && now.size == held.size;
    if (same && !newerThanBuild(now, Fields{})) return;
    uint64_t marks = e.mark();
    storeUnvouched(e, now.inode, now.mtimeNs, now.ctimeNs);
    e.addMarks(marks);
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
  WayCheck way(folders, root->data(), root->size(), rootFd, beganNs);
  Refresher refresher{worker, way, beganNs};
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
      if (mark == kMarkCurrent && !wantsRefresh(e)) continue;
      if (!worker.setPath(path, length)) continue;  // names no file under this root
      refresher.path = path;
      refresher.length = length;
      if (mark == kMarkCurrent) {
        refresher.recheck(e);
      } else if (mark == kMarkPending) {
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
