// The worker pool with a 1 ms idle timeout (ctest runs this binary with
// TARVIK_POOL_IDLE_TIMEOUT_MS=1): workers retire all the time, so new work keeps meeting a
// worker that is just leaving.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "../pool_test.h"

namespace tarvik {
namespace {

using test::ItemBatch;
using test::RecordJob;
using test::waitFor;

class PoolIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("TARVIK_POOL_IDLE_TIMEOUT_MS");
    if (v == nullptr || std::string(v) != "1") {
      GTEST_SKIP() << "needs TARVIK_POOL_IDLE_TIMEOUT_MS=1 (ctest sets it)";
    }
  }
};

// Busy-waits for about `us` microseconds: the wait has to end near the 1 ms retirement
// deadline, where a sleep's wake-up latency would blur it.
void pauseFor(int us) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST_F(PoolIdle, TimeoutIsReadOncePerProcess) {
  WorkerPool pool;
  RecordJob job;
  pool.queueOne(&job);
  ASSERT_TRUE(waitFor([&] { return job.runs.load() == 1; }));
#if defined(_WIN32)
  _putenv_s("TARVIK_POOL_IDLE_TIMEOUT_MS", "3600000");
#else
#if defined(_WIN32)
  _putenv_s("TARVIK_POOL_IDLE_TIMEOUT_MS", "3600000");
#else
  setenv("TARVIK_POOL_IDLE_TIMEOUT_MS", "3600000", 1);
#endif
#endif
  EXPECT_EQ(poolIdleTimeoutMs(), 1u);
  // A worker started after the change still leaves after 1 ms.
  RecordJob later;
  pool.queueOne(&later);
  ASSERT_TRUE(waitFor([&] { return later.runs.load() == 1 && pool.threadCountHint() == 0; }));
#if defined(_WIN32)
  _putenv_s("TARVIK_POOL_IDLE_TIMEOUT_MS", "1");
#else
  setenv("TARVIK_POOL_IDLE_TIMEOUT_MS", "1", 1);
#endif
}

TEST_F(PoolIdle, IdleWorkersLeave) {
  WorkerPool pool;
  std::atomic<int> batches{0};
  ItemBatch batch(1000, std::min(4, maxPoolThreads()));
  batch.batchesDone = &batches;
  pool.submitBatch(batch.jobs.get(), batch.jobCount, batch.jobCount);
  ASSERT_TRUE(waitFor([&] { return batches.load(std::memory_order_acquire) == 1; }));
  EXPECT_TRUE(batch.complete());
  ASSERT_TRUE(waitFor([&] { return pool.threadCountHint() == 0; }))
      << pool.threadCountHint() << " workers still there";
}

TEST_F(PoolIdle, RetirementRacesSingleSubmissions) {
  // One producer, like the JavaScript thread: queue, wait for the job, pause around the idle
  // deadline, queue again. A job lost between a retiring worker and the producer's "a worker
  // exists" check would never run.
  constexpr int kRounds = 1500;
  WorkerPool pool;
  std::mt19937 rng(7);
  std::vector<RecordJob> jobs(kRounds);
  int metEmptyPool = 0;
  int metWorker = 0;
  for (int i = 0; i < kRounds; ++i) {
    (pool.threadCountHint() == 0 ? metEmptyPool : metWorker)++;
    pool.queueOne(&jobs[i]);
    ASSERT_TRUE(waitFor([&] { return jobs[i].runs.load() == 1; }, std::chrono::seconds(10)))
        << "job " << i << " never ran";
    pauseFor(700 + static_cast<int>(rng() % 700));
  }
  // Both sides of the race were taken.
  EXPECT_GT(metEmptyPool, 0);
  EXPECT_GT(metWorker, 0);
  pool.stop();
  for (auto& j : jobs) ASSERT_EQ(j.runs.load(), 1);
}

TEST_F(PoolIdle, RetirementRacesBatchesFromManyProducers) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 300;
  WorkerPool pool;
  std::atomic<int> batchesDone{0};
  std::vector<std::vector<std::unique_ptr<ItemBatch>>> batches(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    for (int r = 0; r < kRounds; ++r) {
      batches[p].push_back(std::make_unique<ItemBatch>(r % 50, 1 + (r + p) % 4));
      batches[p].back()->batchesDone = &batchesDone;
    }
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(p);
      for (int r = 0; r < kRounds; ++r) {
        ItemBatch& b = *batches[p][r];
        pool.submitBatch(b.jobs.get(), b.jobCount, b.jobCount);
        pauseFor(static_cast<int>(rng() % 2500));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(waitFor([&] {
    return batchesDone.load(std::memory_order_acquire) == kProducers * kRounds;
  })) << batchesDone.load()
      << " of " << kProducers * kRounds << " batches finished";
  for (auto& v : batches) {
    for (auto& b : v) ASSERT_TRUE(b->complete());
  }
  ASSERT_TRUE(waitFor([&] { return pool.threadCountHint() == 0; }));
}

TEST_F(PoolIdle, TrimAndStopWhileWorkersRetire) {
  // trim() and stop() take the thread table while workers time out and leave on their own.
  for (int round = 0; round < 200; ++round) {
    WorkerPool pool;
    std::atomic<int> batches{0};
    ItemBatch batch(64, 4);
    batch.batchesDone = &batches;
    pool.submitBatch(batch.jobs.get(), batch.jobCount, batch.jobCount);
    pauseFor(round % 3 * 600);
    pool.trim();
    pauseFor(round % 5 * 300);
    pool.stop();
    ASSERT_EQ(batches.load(std::memory_order_acquire), 1);
    ASSERT_TRUE(batch.complete());
  }
}

}  // namespace
}  // namespace tarvik
