// Digests of whole file lists: the list format, the parallel per-file pass and the sequential
// pass. Pool threads only, apart from EntryTable::parse, which runs wherever its task runs.
#include <cstring>

#include "hash/hash.h"
#include "os/os.h"

namespace tarvik {

bool EntryTable::parse(const uint8_t* data, size_t length) {
  std::free(entries_);
  entries_ = nullptr;
  count_ = 0;
  if (data == nullptr || length == 0) return true;
  size_t capacity = 0;
  const uint8_t* p = data;
  const uint8_t* end = data + length;
  while (p < end) {
    const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (nul == nullptr) break;  // trailing bytes without a terminator are no entry
    if (count_ == capacity) {
      size_t grown = capacity == 0 ? 16 : capacity * 2;
      auto* table =
          static_cast<const char**>(std::realloc(entries_, (grown + 1) * sizeof(const char*)));
      if (table == nullptr) {
        std::free(entries_);
        entries_ = nullptr;
        count_ = 0;
        return false;
      }
      entries_ = table;
      capacity = grown;
    }
    entries_[count_++] = reinterpret_cast<const char*>(p);
    p = static_cast<const uint8_t*>(nul) + 1;
  }
  if (entries_ != nullptr) entries_[count_] = nullptr;
  return true;
}

ParallelPlan planParallelFiles(size_t n, int concurrency, int cap) {
  size_t wanted = concurrency > 0 ? static_cast<size_t>(concurrency)
                                  : static_cast<size_t>(cpuCount() > 2 ? cpuCount() : 2);
  if (cap > kMaxFileJobs) cap = kMaxFileJobs;
  size_t j = (n + 3) / 4;
  if (j > static_cast<size_t>(cap)) j = static_cast<size_t>(cap);
  if (j > wanted) j = wanted;
  if (j < 1) j = 1;
  size_t batch = 1;
  if (n >= 4 * j) {
    batch = n / (4 * j);
    if (batch > 32) batch = 32;
  }
  size_t jobs = (n + batch - 1) / batch;
  if (jobs > j) jobs = j;
  if (jobs < 1) jobs = 1;
  return {static_cast<int>(jobs), batch};
}

uint8_t* allocDigestArray(size_t n) {
  if (n > SIZE_MAX / 16 - 64) return nullptr;
  // aligned_alloc wants a multiple of the alignment; an empty list still gets a valid block.
  size_t bytes = (n * 16 + 63) & ~size_t{63};
  return static_cast<uint8_t*>(os::mallocAligned(64, bytes == 0 ? 64 : bytes));
}

void ParallelFileDigests::start(int concurrency) {
  // A number asked for is taken up to the pool's cap; automatic lists start small.
  plan = planParallelFiles(count, concurrency, concurrency > 0 ? maxPoolThreads() : kSmallFileJobs);
  maxJobs = planParallelFiles(count, concurrency, maxPoolThreads()).jobs;
  if (maxJobs < plan.jobs) maxJobs = plan.jobs;
  int n = plan.jobs;
  startedJobs.store(n, std::memory_order_relaxed);
  counter.unfinished.store(n, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) jobs[i].ctx = this;
  // The last job may finish and free this object before submitBatch returns; only locals
  // are used from here on.
  WorkerPool* p = pool;
  p->submitBatch(jobs, n, n);
}

void ParallelFileDigests::runJob() {
  alignas(64) uint8_t chunk[filehash::kChunkSize];
  bool stopped = false;
  cursor.forEachBatch(
      count, plan.batch,
      [&] {
        // Once the pool is stopping, the rest of the list is claimed but not read: every slot
        // is still written exactly once, and the owner learns the digest is incomplete.
        if (!stopped && pool->stopping()) stopped = true;
        return false;
      },
      [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          uint8_t* slot = digests + i * 16;
          if (i + 1 < end) {
            __builtin_prefetch(entries[i + 1]);
            __builtin_prefetch(slot + 16, 1);
          }
          const char* path = entries[i];
          if (stopped || path[0] == '\0') {
            std::memset(slot, 0, 16);
            if (status != nullptr && !stopped) {
              status[i] = static_cast<uint8_t>(filehash::Outcome::CannotOpen);
            }
            continue;
          }
          XXH128_hash_t h;
          uint64_t bytes = 0;
          filehash::Outcome outcome =
              filehash::hashFile(path, chunk, &h, filehash::Advice::Sequential, &bytes);
          if (bytes >= kLargeFile) grow();
          if (outcome != filehash::Outcome::Ok && throwOnError) {
            unreadable.store(1, std::memory_order_relaxed);
          }
          if (status != nullptr) status[i] = static_cast<uint8_t>(outcome);
          xxh::storeDigest128(h, slot);  // zero halves for a failed file
        }
      });
  if (stopped) stoppedEarly.store(1, std::memory_order_relaxed);
  if (counter.finishOne()) finished(owner);
}

void ParallelFileDigests::grow() {
  if (pool->stopping()) return;
  int started = startedJobs.load(std::memory_order_relaxed);
  while (started < maxJobs) {
    if (startedJobs.compare_exchange_weak(started, started + 1, std::memory_order_relaxed)) {
      // The calling job has not finished, so the count is at least 1 until it does: the new
      // job is counted before anything can see the batch end.
      counter.unfinished.fetch_add(1, std::memory_order_seq_cst);
      jobs[started].ctx = this;
      pool->submitBatch(&jobs[started], 1, 1);
      return;
    }
  }
}

SequentialOutcome feedFilesSequential(const EntryTable& entries, XXH3_state_t* state,
                                      bool throwOnError) {
  if (entries.size() == 0) return SequentialOutcome::Ok;
  MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(os::mallocAligned(64, filehash::kChunkSize)));
  if (!buffer) return SequentialOutcome::OutOfMemory;
  for (size_t i = 0; i < entries.size(); ++i) {
    const char* path = entries[i];
    if (path[0] == '\0') continue;
    UniqueFd fd = filehash::openForHashing(path);
    if (!fd) {
      if (throwOnError) return SequentialOutcome::CannotOpen;
      continue;
    }
    if (filehash::feedOpenFile(fd.get(), buffer.get(), state) != filehash::Outcome::Ok &&
        throwOnError) {
      return SequentialOutcome::ReadError;
    }
  }
  return SequentialOutcome::Ok;
}

}  // namespace tarvik
