// The refresh before a store: every entry that is not Current is brought up to date with the
// file system by the jobs of an EntryRefresh (cache/write.h), through the per-entry engine.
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

// No mark, or any entry of a fresh image: everything comes from the opened file. `modified` is
// the bit the refresh sets on such an entry whatever happens (cacheWriteNew sets none).
void refreshNew(EntryRef e, EntryWorker& worker, uint64_t modified) {
  Fields fields;
  XXH128_hash_t digest;
  if (worker.hashNew(&fields, &digest) != entry::NewOutcome::Hashed) {
    e.clear(modified);
    return;
  }
  entry::storeFields(e, fields);
  entry::storeDigest(e, digest);
  if (worker.racy(fields)) e.setCtimeNs(0);
  e.addMarks(modified);
}

// Not examined since the open: the stat decides whether the digest still holds.
void refreshPending(EntryRef e, EntryWorker& worker) {
  Fields before = entry::fieldsOf(e);
  Fields now;
  if (!worker.stat(&now)) {
    e.clear(kMarkModified);
    return;
  }
  entry::storeFields(e, now);
  if (now == before) return;
  XXH128_hash_t digest = worker.hashWhole();
  bool changed = !entry::sameDigest(e, digest);
  entry::storeDigest(e, digest);
  if (worker.racy(now)) e.setCtimeNs(0);
  if (changed) e.addMarks(kMarkModified);
}

// Stat fields current since the open, digest not: only the content is read.
void refreshStale(EntryRef e, EntryWorker& worker) {
  Fields fields = entry::fieldsOf(e);
  XXH128_hash_t digest = fields.size == 0 ? entry::kEmptyDigest : worker.hashWhole();
  bool changed = !entry::sameDigest(e, digest);
  entry::storeDigest(e, digest);
  if (worker.racy(fields)) e.setCtimeNs(0);
  if (changed) e.addMarks(kMarkModified);
}

}  // namespace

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
        refreshPending(e, worker);
      } else if (mark == kMarkStale) {
        refreshStale(e, worker);
      } else {
        refreshNew(e, worker, rule == RefreshRule::AllNew ? 0 : kMarkModified);
      }
    }
  }
  if (counter.finishOne()) finished(owner);
}

}  // namespace tarvik
