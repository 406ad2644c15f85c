// Jobs and waiting helpers shared by the pool test binaries.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pool/pool.h"

namespace tarvik {

struct PoolTestPeer {
  static void setRetireWindowHook(WorkerPool& pool, void (*hook)(WorkerPool*)) {
    pool.retireWindowHook_ = hook;
  }
};

}  // namespace tarvik

namespace tarvik::test {

// Polls `done` until it holds or `limit` passes. A limit is only reached when something is lost
// (a job that never runs, a thread that never leaves); it measures nothing.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Counts its runs, so a job run twice or never shows up.
struct RecordJob final : PoolJob {
  std::atomic<int> runs{0};
  std::atomic<int>* total = nullptr;
  void run() override {
    runs.fetch_add(1, std::memory_order_relaxed);
    if (total != nullptr) total->fetch_add(1, std::memory_order_release);
  }
};

// Holds every job that waits on it until release().
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Announces that it started (and on which thread), then blocks on a gate.
struct GatedJob final : PoolJob {
  Gate* gate = nullptr;
  std::atomic<int>* started = nullptr;
  std::atomic<int> done{0};
  pthread_t thread{};
  void run() override {
    thread = pthread_self();
    started->fetch_add(1, std::memory_order_release);
    gate->wait();
    done.store(1, std::memory_order_release);
  }
};

// A parallel batch in the shape the add-on's parallel operations use: jobs claim items from a
// shared index, and the job that finishes last reports the whole batch.
struct ItemBatch {
  BatchCounter counter;  // first member, as the pool's batch contract asks
  std::atomic<size_t> nextItem{0};
  std::vector<std::atomic<uint8_t>> seen;
  std::unique_ptr<BatchJob<ItemBatch>[]> jobs;
  int jobCount = 0;
  std::atomic<int> finishedBy{0};  // how many jobs believed they were last
  std::atomic<int>* batchesDone = nullptr;

  ItemBatch(size_t items, int count) : seen(items), jobs(new BatchJob<ItemBatch>[count]) {
    jobCount = count;
    counter.unfinished.store(count, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) jobs[i].ctx = this;
  }

  void runJob() {
    for (;;) {
      size_t i = nextItem.fetch_add(1, std::memory_order_relaxed);
      if (i >= seen.size()) break;
      seen[i].fetch_add(1, std::memory_order_relaxed);
    }
    if (counter.finishOne()) {
      finishedBy.fetch_add(1, std::memory_order_relaxed);
      batchesDone->fetch_add(1, std::memory_order_release);
    }
  }

  // Every item taken exactly once and exactly one job finished the batch.
  bool complete() const {
    for (const auto& s : seen) {
      if (s.load(std::memory_order_relaxed) != 1) return false;
    }
    return finishedBy.load(std::memory_order_relaxed) == 1;
  }
};

}  // namespace tarvik::test
