#include "lz4/prefault.h"

#include <time.h>

#include <atomic>
#include <new>

#include "os/os.h"

namespace tarvik::lz4 {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {}  // namespace

// Shared by the call and its jobs, and freed by whichever of them leaves last. The call
// touches only `state` and `faulted` before it leaves; the jobs everything.
struct Prefault::State {
  static constexpr uint32_t kStopped = 1;  // set by the call: the memory may go away
  static constexpr uint32_t kBusy = 2;     // one job inside a look at or a fault-in of it

  std::atomic<uint32_t> state{0};
  std::atomic<uint32_t> owners{1};  // the call, and the job once queued
  std::atomic<size_t> next{0};      // the next chunk to claim, by number
  std::atomic<size_t> faulted{0};
  WorkerPool* pool = nullptr;
  uint8_t* data = nullptr;
  size_t chunks = 0;
  size_t size = 0;

  // Queues the job, unless the pool is stopping or memory is short.
  void addJob();

  void work() {
    for (;;) {
      // One read-modify-write on `state` on each side orders this against stop(): either the
      // call has stopped and the memory is not touched, or stop() sees kBusy and waits.
      if ((state.fetch_add(kBusy, std::memory_order_acq_rel) & kStopped) != 0) {
        state.fetch_sub(kBusy, std::memory_order_release);
        return;
      }
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c < chunks && resident(c)) c = overtaken(c);
      bool ok = c < chunks;
      const size_t at = c * kChunk;
      const size_t n = ok ? (size - at < kChunk ? size - at : kChunk) : 0;
      // EINVAL on systems without the advice; any other failure (no memory) ends the job as
      // well: the decoder's own writes fault the rest in.
      if (ok) ok = os::populateForWriting(data + at, n);
      if (ok) faulted.fetch_add(n, std::memory_order_relaxed);
      state.fetch_sub(kBusy, std::memory_order_release);
      if (!ok) return;
    }
  }

  // The decoder is past chunk c (the job started late, or pages come slowly). Two threads that
  // fault the same huge page in both clear one, one of them for nothing: the decoder is in the
  // last chunk that is there, or about to fault in the first that is not, so the job goes on
  // after that one. With kBusy held.
  size_t overtaken(size_t c) {
    while (c < chunks && resident(c)) ++c;
    ++c;
    size_t seen = next.load(std::memory_order_relaxed);
    while (seen < c + 1 && !next.compare_exchange_weak(seen, c + 1, std::memory_order_relaxed)) {
    }
    return c;
  }

  // Whether the first page of chunk c is in memory. With kBusy held.
  bool resident(size_t c) const { return os::pageResident(data + c * kChunk); }

  void leave() {
    if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The pool thread's side of the work; the pool frees nothing, so the job frees itself.
struct Prefault::Job final : PoolJob {
  State* shared = nullptr;
  void run() override {
    State* s = shared;
    delete this;
    s->work();
    s->leave();
  }
};

void Prefault::State::addJob() {
  if ((state.load(std::memory_order_relaxed) & kStopped) != 0 || pool->stopping()) return;
  Job* job = new (std::nothrow) Job;
  if (job == nullptr) return;
  job->shared = this;
  owners.fetch_add(1, std::memory_order_relaxed);  // held by a caller: never zero here
  if (!pool->queueOne(job)) {  // no thread to run it: the caller faults its pages in alone
    delete job;
    leave();
  }
}

void Prefault::start(WorkerPool& pool, uint8_t* data, size_t size, size_t skip) {
  // The advice works on whole pages: the chunks are counted from the first page boundary in
  // the block (memory from malloc starts a few bytes into a page), whose start the decoder
  // writes first anyway.
  const auto page = static_cast<uintptr_t>(os::pageSize());
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const size_t shift = static_cast<size_t>(((begin + page - 1) & ~(page - 1)) - begin);
  if (state_ != nullptr || shift >= size || pool.stopping()) return;
  data += shift;
  size -= shift;
  if (skip >= size) return;
  state_ = new (std::nothrow) State;
  if (state_ == nullptr) return;
  state_->pool = &pool;
  state_->data = data;
  state_->size = size;
  state_->chunks = (size + kChunk - 1) / kChunk;
  state_->next.store(skip / kChunk, std::memory_order_relaxed);
  state_->addJob();
}

size_t Prefault::stop() {
  if (state_ == nullptr) return 0;
  uint32_t s = state_->state.fetch_or(State::kStopped, std::memory_order_acq_rel);
  // Each job is inside at most one chunk's fault-in (a fraction of a millisecond, or a few
  // when the system is slow to give pages), and none starts another.
  for (int spins = 0; s >= State::kBusy; ++spins) {
    if (spins < 256) {
      cpuRelax();
    } else {
      const timespec pause{0, 20000};
      nanosleep(&pause, nullptr);
    }
    s = state_->state.load(std::memory_order_acquire);
  }
  const size_t faulted = state_->faulted.load(std::memory_order_relaxed);
  state_->leave();
  state_ = nullptr;
  return faulted;
}

}  // namespace tarvik::lz4
