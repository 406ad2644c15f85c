// The worker pool with its default idle timeout (15 s, longer than any test here): threads
// leave only through trim() or stop(). Retirement by timeout is tested in idle/.
#include "pool_test.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace tarvik {
namespace {

using test::Gate;
using test::GatedJob;
using test::ItemBatch;
using test::RecordJob;
using test::waitFor;

// Queues a batch from inside a pool thread, as a promise task's Execute does.
struct BatchLauncher final : PoolJob {
  WorkerPool* pool = nullptr;
  ItemBatch* batch = nullptr;
  int wanted = 1;
  void run() override { pool->submitBatch(batch->jobs.get(), batch->jobCount, wanted); }
};

TEST(PoolParse, IdleTimeoutText) {
  struct Case {
    const char* text;
    uint32_t ms;
  } cases[] = {{nullptr, 15000},     {"", 15000},        {"0", 15000},
               {"-5", 15000},        {"abc", 15000},     {"100", 100},
               {"3600000", 3600000}, {"3600001", 15000}, {"250ms", 250},
               {"  +42", 42},        {"1", 1},           {"99999999999999999999", 15000},
               {"-0", 15000},        {"+", 15000},       {" \t\n7", 7},
               {"12 34", 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseIdleTimeoutMs(c.text), c.ms) << (c.text ? c.text : "(unset)");
  }
}

TEST(PoolParse, DefaultTimeoutWhenUnset) {
  if (std::getenv("TARVIK_POOL_IDLE_TIMEOUT_MS") != nullptr) GTEST_SKIP() << "variable is set";
  EXPECT_EQ(poolIdleTimeoutMs(), 15000u);
}

TEST(PoolSizing, ThreadCapAndBatchParallelism) {
  EXPECT_GE(maxPoolThreads(), 2);
  EXPECT_LE(maxPoolThreads(), WorkerPool::kMaxThreads);
  EXPECT_EQ(maxPoolThreads(), std::min(std::max(cpuCount(), 2), 32));

  const int r = std::max(cpuCount(), 2);
  struct Case {
    int requested;
    size_t items;
    int cap;
    int perThread;
    int expected;
  } cases[] = {
      {0, 0, 4, 64, 1},   // nothing to do still gets one job
      {0, 64, 4, 64, 1},  // one full chunk
      {0, 65, 4, 64, 2},  // a started chunk counts
      {0, 100000, 4, 64, std::min(4, r)},
      {0, 100000, 64, 1, r},  // no request: the processor count, at least 2
      {3, 100000, 8, 1, 3},   // an explicit request wins below the cap
      {16, 100000, 8, 4, 8},  // the cap wins over the request
      {-1, 7, 8, 4, 2},
      {1, 5, 0, 1, 1},  // a zero cap still gives one job
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallelism(c.requested, c.items, c.cap, c.perThread), c.expected)
        << c.requested << " " << c.items << " " << c.cap << " " << c.perThread;
  }
}

TEST(Pool, StopRunsEveryQueuedJob) {
  std::vector<RecordJob> jobs(1000);
  {
    WorkerPool pool;
    for (auto& j : jobs) pool.queueOne(&j);
    pool.stop();
    for (auto& j : jobs) ASSERT_EQ(j.runs.load(), 1);
    pool.stop();  // a second stop is harmless
    EXPECT_EQ(pool.threadCountHint(), 0);
  }
}

TEST(Pool, BatchesSubmittedByJobsDuringStopStillRun) {
  // Tasks that split their work from a pool thread while the pool is stopping: the batch has
  // no new thread to go to, yet must finish before stop() returns.
  constexpr int kTasks = 64;
  std::atomic<int> batchesDone{0};
  std::vector<std::unique_ptr<ItemBatch>> batches;
  std::vector<BatchLauncher> launchers(kTasks);
  WorkerPool pool;
  for (int i = 0; i < kTasks; ++i) {
    batches.push_back(std::make_unique<ItemBatch>(200, 1 + i % 8));
    batches.back()->batchesDone = &batchesDone;
    launchers[i].pool = &pool;
    launchers[i].batch = batches.back().get();
    launchers[i].wanted = 1 + i % 8;
    pool.queueOne(&launchers[i]);
  }
  pool.stop();
  EXPECT_EQ(batchesDone.load(std::memory_order_acquire), kTasks);
  for (auto& b : batches) EXPECT_TRUE(b->complete());
}

TEST(Pool, AfterStopNothingStartsOrRetires) {
  WorkerPool pool;
  pool.stop();
  EXPECT_TRUE(pool.stopping());
  pool.ensureThreads(4);
  pool.trim();
  EXPECT_EQ(pool.threadCountHint(), 0);
}

TEST(Pool, ManyProducers) {
  // Producers queue single jobs and whole batches at once; every job runs exactly once and the
  // pool never grows past its cap.
  constexpr int kProducers = 8;
  constexpr int kSinglesEach = 3000;
  constexpr int kBatchesEach = 100;
  std::atomic<int> singlesDone{0};
  std::atomic<int> batchesDone{0};
  std::vector<std::vector<RecordJob>> singles(kProducers);
  std::vector<std::vector<std::unique_ptr<ItemBatch>>> batches(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    singles[p] = std::vector<RecordJob>(kSinglesEach);
    for (auto& j : singles[p]) j.total = &singlesDone;
    for (int b = 0; b < kBatchesEach; ++b) {
      batches[p].push_back(std::make_unique<ItemBatch>(b % 40, 1 + (b + p) % 6));
      batches[p].back()->batchesDone = &batchesDone;
    }
  }

  WorkerPool pool;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kSinglesEach; ++i) {
        pool.queueOne(&singles[p][i]);
        if (i % 30 == 0) {
          ItemBatch& b = *batches[p][i / 30];
          pool.submitBatch(b.jobs.get(), b.jobCount, b.jobCount);
        }
      }
    });
  }
  for (auto& t : producers) t.join();

  ASSERT_TRUE(waitFor([&] {
    return singlesDone.load(std::memory_order_acquire) == kProducers * kSinglesEach &&
           batchesDone.load(std::memory_order_acquire) == kProducers * kBatchesEach;
  })) << singlesDone.load()
      << " singles, " << batchesDone.load() << " batches done";
  EXPECT_GE(pool.threadCountHint(), 1);
  EXPECT_LE(pool.threadCountHint(), maxPoolThreads());
  pool.stop();
  for (auto& v : singles) {
    for (auto& j : v) ASSERT_EQ(j.runs.load(), 1);
  }
  for (auto& v : batches) {
    for (auto& b : v) ASSERT_TRUE(b->complete());
  }
}

TEST(Pool, ParallelBatchesFromPoolThreads) {
  // Batches of every shape, launched from pool threads while other batches are running, with
  // sizes that leave some jobs without items and some with many.
  constexpr int kTasks = 400;
  std::mt19937 rng(12345);
  std::atomic<int> batchesDone{0};
  std::vector<std::unique_ptr<ItemBatch>> batches;
  std::vector<BatchLauncher> launchers(kTasks);
  WorkerPool pool;
  for (int i = 0; i < kTasks; ++i) {
    int jobs = 1 + static_cast<int>(rng() % 8);
    batches.push_back(std::make_unique<ItemBatch>(rng() % 500, jobs));
    batches.back()->batchesDone = &batchesDone;
    launchers[i].pool = &pool;
    launchers[i].batch = batches.back().get();
    launchers[i].wanted = 1 + static_cast<int>(rng() % 12);
  }
  for (auto& l : launchers) pool.queueOne(&l);
  ASSERT_TRUE(waitFor([&] { return batchesDone.load(std::memory_order_acquire) == kTasks; }))
      << batchesDone.load() << " of " << kTasks << " batches finished";
  EXPECT_LE(pool.threadCountHint(), maxPoolThreads());
  for (auto& b : batches) ASSERT_TRUE(b->complete());
}

TEST(Pool, TaskQueuedWhileEveryWorkerIsBusyGetsAThreadUpToTheCap) {
  // Each task blocks its worker, as a lock wait does; the next one must not wait behind it.
  const int cap = maxPoolThreads();
  WorkerPool pool;
  Gate gate;
  std::atomic<int> started{0};
  std::vector<GatedJob> blocked(cap);
  for (int i = 0; i < cap; ++i) {
    blocked[i].gate = &gate;
    blocked[i].started = &started;
    pool.queueOne(&blocked[i]);
    ASSERT_TRUE(waitFor([&] { return started.load(std::memory_order_acquire) == i + 1; }))
        << "task " << i << " waited behind " << i << " busy workers";
    EXPECT_EQ(pool.threadCountHint(), i + 1);
  }

  // With the cap reached, one more task waits in the queue for a worker to come free.
  Gate open;
  open.release();
  GatedJob last;
  last.gate = &open;
  last.started = &started;
  pool.queueOne(&last);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started.load(), cap);
  EXPECT_EQ(pool.threadCountHint(), cap);

  gate.release();
  ASSERT_TRUE(waitFor([&] { return last.done.load(std::memory_order_acquire) == 1; }));
  EXPECT_EQ(pool.threadCountHint(), cap);
  for (auto& j : blocked) {
    ASSERT_TRUE(waitFor([&] { return j.done.load(std::memory_order_acquire) == 1; }));
  }
}

TEST(Pool, JobsQueuedBehindJobsThatBlockStillRun) {
  // Queued in one go before any worker exists: the first worker takes a job that blocks, and
  // whoever sees the rest left behind busy workers has to start the next thread, down the line.
  const int cap = maxPoolThreads();
  WorkerPool pool;
  Gate gate;
  std::atomic<int> started{0};
  std::vector<GatedJob> blocked(cap - 1);
  for (auto& j : blocked) {
    j.gate = &gate;
    j.started = &started;
    pool.queueOne(&j);
  }
  RecordJob quick;
  pool.queueOne(&quick);
  ASSERT_TRUE(waitFor([&] { return quick.runs.load() == 1; }))
      << "a job waited behind " << started.load() << " blocked workers";
  // They were all taken before it (the queue is FIFO) and none of them has finished.
  ASSERT_TRUE(waitFor([&] { return started.load(std::memory_order_acquire) == cap - 1; }));
  for (auto& j : blocked) EXPECT_EQ(j.done.load(), 0);
  EXPECT_LE(pool.threadCountHint(), cap);
  gate.release();
  for (auto& j : blocked) {
    ASSERT_TRUE(waitFor([&] { return j.done.load(std::memory_order_acquire) == 1; }));
  }
}

// Starts `n` workers, each holding one gated job, and waits until all of them run.
int startBusyWorkers(WorkerPool& pool, std::vector<GatedJob>& jobs, Gate& gate,
                     std::atomic<int>& started) {
  for (auto& j : jobs) {
    j.gate = &gate;
    j.started = &started;
  }
  int n = static_cast<int>(jobs.size());
  pool.submitBatch(jobs.data(), n, n);
  EXPECT_TRUE(waitFor([&] { return started.load(std::memory_order_acquire) == n; }));
  return pool.threadCountHint();
}

TEST(Pool, TrimRetiresIdleWorkers) {
  WorkerPool pool;
  Gate gate;
  std::atomic<int> started{0};
  std::vector<GatedJob> jobs(std::min(4, maxPoolThreads()));
  const int n = static_cast<int>(jobs.size());
  ASSERT_EQ(startBusyWorkers(pool, jobs, gate, started), n);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return pool.idleCount() == n; }));

  pool.trim();
  ASSERT_TRUE(waitFor([&] { return pool.threadCountHint() == 0; }))
      << pool.threadCountHint() << " workers left after trim";

  // The pool grows again on demand after a trim.
  RecordJob again;
  pool.queueOne(&again);
  ASSERT_TRUE(waitFor([&] { return again.runs.load() == 1; }));
  EXPECT_EQ(pool.threadCountHint(), 1);
}

TEST(Pool, TrimLeavesBusyWorkersAlone) {
  WorkerPool pool;
  Gate gate;
  std::atomic<int> started{0};
  std::vector<GatedJob> jobs(2);
  ASSERT_EQ(startBusyWorkers(pool, jobs, gate, started), 2);

  pool.trim();  // nobody is idle: only the generation moves
  gate.release();
  ASSERT_TRUE(waitFor([&] { return pool.idleCount() == 2; }));
  // Going idle after the trim is no reason to leave: nothing wakes them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.threadCountHint(), 2);
  EXPECT_EQ(pool.idleCount(), 2);

  // The wake-up that brings a job does not retire the worker that takes it.
  RecordJob job;
  pool.queueOne(&job);
  ASSERT_TRUE(waitFor([&] { return job.runs.load() == 1; }));
  EXPECT_GE(pool.threadCountHint(), 1);

  // A later trim, with both idle, empties the pool.
  ASSERT_TRUE(waitFor([&] { return pool.idleCount() == pool.threadCountHint(); }));
  pool.trim();
  ASSERT_TRUE(waitFor([&] { return pool.threadCountHint() == 0; }));
}

// A job queued by another thread while the only worker is between its first look at the empty
// queue and leaving the thread table: the producer still counts one worker and starts none, so
// the worker has to notice the job and stay.
struct ThreadRecordJob final : PoolJob {
  std::atomic<int> runs{0};
  pthread_t thread{};
  void run() override {
    thread = pthread_self();
    runs.fetch_add(1, std::memory_order_release);
  }
};

// Finishes its work, then queues the follow-up as JavaScript does when a promise settles,
// before its run() has returned.
struct FinishThenQueue final : PoolJob {
  WorkerPool* pool = nullptr;
  PoolJob* followUp = nullptr;
  bool announce = true;
  std::atomic<bool> returned{false};  // queueOne, with any thread it started, is over
  void run() override {
    if (announce) WorkerPool::currentJobFinishing();
    pool->queueOne(followUp);
    returned.store(true, std::memory_order_release);
  }
};

TEST(Pool, AJobThatHasFinishedLeavesItsWorkerFreeForTheNextOne) {
  for (bool announce : {true, false}) {
    WorkerPool pool;
    ThreadRecordJob followUp;
    FinishThenQueue first;
    first.pool = &pool;
    first.followUp = &followUp;
    first.announce = announce;
    pool.queueOne(&first);
    ASSERT_TRUE(waitFor([&] {
      return followUp.runs.load(std::memory_order_acquire) == 1 &&
             first.returned.load(std::memory_order_acquire);
    }));
    // Announced: the follow-up waits the moment it takes to return. Not announced, the worker
    // looks busy, and the follow-up gets a thread of its own.
    EXPECT_EQ(pool.threadCountHint(), announce ? 1 : 2) << announce;
  }
}

// Finishes as a promise task does, from when on its promise may settle and JavaScript may
// trim, then holds its worker until the test lets it go: the stretch between a settled
// promise and its worker waiting for work again.
struct FinishThenHold final : PoolJob {
  Gate* gate = nullptr;
  std::atomic<bool> finished{false};
  void run() override {
    WorkerPool::currentJobFinishing();
    finished.store(true, std::memory_order_release);
    gate->wait();
  }
};

TEST(Pool, TrimAfterAJobFinishedRetiresItsWorker) {
  WorkerPool pool;
  Gate gate;
  FinishThenHold job;
  job.gate = &gate;
  pool.queueOne(&job);
  ASSERT_TRUE(waitFor([&] { return job.finished.load(std::memory_order_acquire); }));
  pool.trim();  // the worker is not idle yet, but done with its job as far as anyone can see
  gate.release();
  EXPECT_TRUE(waitFor([&] { return pool.threadCountHint() == 0; }, std::chrono::seconds(5)))
      << "the trim was lost on the worker whose job had finished";
}

struct RetireWindow {
  static inline ThreadRecordJob job;
  static inline std::atomic<bool> fired{false};
  static inline pthread_t retiring{};
  static void hook(WorkerPool* pool) {
    if (fired.exchange(true)) return;
    retiring = pthread_self();
    std::thread producer([pool] { pool->queueOne(&job); });
    producer.join();
  }
};

TEST(Pool, JobQueuedWhileTheOnlyWorkerRetiresIsNotLost) {
  WorkerPool pool;
  PoolTestPeer::setRetireWindowHook(pool, &RetireWindow::hook);
  ThreadRecordJob warmUp;
  pool.queueOne(&warmUp);
  ASSERT_TRUE(waitFor([&] { return warmUp.runs.load(std::memory_order_acquire) == 1; }));
  ASSERT_TRUE(waitFor([&] { return pool.idleCount() == 1; }));

  pool.trim();  // the idle worker wakes, sees the new generation and tries to retire
  ASSERT_TRUE(waitFor([&] { return RetireWindow::job.runs.load(std::memory_order_acquire) == 1; },
                      std::chrono::seconds(5)))
      << "the job queued during retirement never ran";
  EXPECT_TRUE(RetireWindow::fired.load());
  // The worker that was leaving ran it (the hook ran on it before the job did).
  EXPECT_TRUE(pthread_equal(RetireWindow::retiring, warmUp.thread));
  EXPECT_TRUE(pthread_equal(RetireWindow::job.thread, warmUp.thread));
  EXPECT_EQ(pool.threadCountHint(), 1);  // the worker stayed; no second one was started
}

// Polls a flag the way a lock wait polls a lock: each run looks once and, while the flag is
// down, asks to run again later instead of sleeping on its worker.
struct PollingJob final : PoolJob {
  WorkerPool* pool = nullptr;
  const std::atomic<int>* flag = nullptr;
  std::atomic<int> runs{0};
  std::atomic<int> done{0};
  bool stoppedEarly = false;
  void run() override {
    runs.fetch_add(1, std::memory_order_relaxed);
    if (flag->load(std::memory_order_acquire) != 0 || pool->stopping()) {
      stoppedEarly = flag->load(std::memory_order_acquire) == 0;
      done.store(1, std::memory_order_release);
      return;
    }
    pool->queueAfter(this, 2);
  }
};

TEST(Pool, JobsWaitingThroughQueueAfterLeaveEveryWorkerFree) {
  // More pollers than the pool has threads, polling all the while: other work still runs, and
  // once the flag is up every poller ends.
  WorkerPool pool;
  std::atomic<int> flag{0};
  std::vector<PollingJob> pollers(maxPoolThreads() * 2 + 1);
  for (auto& p : pollers) {
    p.pool = &pool;
    p.flag = &flag;
    pool.queueOne(&p);
  }
  ASSERT_TRUE(waitFor([&] {
    for (auto& p : pollers) {
      if (p.runs.load() < 3) return false;
    }
    return true;
  })) << "a poller was not run again";
  // Each its own: waiting on a relaxed count orders nothing with the pool reading a job's link.
  std::vector<RecordJob> quick(20);
  for (auto& q : quick) {
    pool.queueOne(&q);
    ASSERT_TRUE(waitFor([&] { return q.runs.load() == 1; }, std::chrono::seconds(5)))
        << "work waited behind polling jobs";
  }
  flag.store(1, std::memory_order_release);
  for (auto& p : pollers) {
    ASSERT_TRUE(waitFor([&] { return p.done.load(std::memory_order_acquire) == 1; }));
    EXPECT_FALSE(p.stoppedEarly);
  }
}

TEST(Pool, StopRunsJobsWaitingForTheirTimeAtOnce) {
  // A job told to come back in an hour must not hold stop() for that hour, nor be dropped.
  struct LaterJob final : PoolJob {
    WorkerPool* pool = nullptr;
    std::atomic<int> runs{0};
    bool sawStopping = false;
    void run() override {
      if (runs.fetch_add(1) == 0) {
        pool->queueAfter(this, 3600000);
        return;
      }
      sawStopping = pool->stopping();
    }
  };
  std::vector<LaterJob> jobs(5);
  auto t0 = std::chrono::steady_clock::now();
  {
    WorkerPool pool;
    for (auto& j : jobs) {
      j.pool = &pool;
      pool.queueOne(&j);
    }
    ASSERT_TRUE(waitFor([&] {
      for (auto& j : jobs) {
        if (j.runs.load() < 1) return false;
      }
      return true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.stop();
    for (auto& j : jobs) {
      EXPECT_EQ(j.runs.load(), 2);
      EXPECT_TRUE(j.sawStopping);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

// Notes the order in which jobs start.
struct SequencedJob final : PoolJob {
  std::atomic<int>* counter = nullptr;
  std::atomic<int> seq{-1};
  void run() override { seq.store(counter->fetch_add(1), std::memory_order_release); }
};

TEST(Pool, WorkQueuedAfterBulkWorkStartsFirst) {
  // Every worker but one is held: the free one takes the jobs one by one, in the order the
  // queues give them.
  const int cap = maxPoolThreads();
  WorkerPool pool;
  Gate hold;
  Gate go;
  std::atomic<int> started{0};
  std::vector<GatedJob> busy(cap);
  for (int i = 0; i < cap; ++i) {
    busy[i].gate = i == 0 ? &go : &hold;
    busy[i].started = &started;
    pool.queueOne(&busy[i]);
  }
  ASSERT_TRUE(waitFor([&] { return started.load(std::memory_order_acquire) == cap; }));
  std::atomic<int> counter{0};
  std::vector<SequencedJob> bulk(8);
  std::vector<SequencedJob> front(2 * WorkerPool::kBulkTurnPops);
  for (auto& j : bulk) j.counter = &counter;
  for (auto& j : front) j.counter = &counter;
  for (auto& j : bulk) pool.queueBulk(&j);
  for (auto& j : front) pool.queueOne(&j);
  go.release();
  auto all = [&] {
    for (auto* list : {&bulk, &front}) {
      for (auto& j : *list) {
        if (j.seq.load(std::memory_order_acquire) < 0) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(waitFor(all));
  // Queued after the bulk jobs, the first kBulkTurnPops small ones start before any of them.
  for (uint32_t i = 0; i < WorkerPool::kBulkTurnPops; ++i) EXPECT_EQ(front[i].seq.load(), int(i));
  for (size_t i = 1; i < bulk.size(); ++i) EXPECT_LT(bulk[i - 1].seq.load(), bulk[i].seq.load());
  hold.release();
  pool.stop();  // before the jobs go out of scope
}

TEST(Pool, BulkWorkStillRunsWhileSmallWorkNeverStops) {
  // Small jobs that queue themselves again at once keep the first queue full for as long as
  // the bulk job has not run: it must get its turn all the same.
  struct Flood final : PoolJob {
    WorkerPool* pool = nullptr;
    const std::atomic<int>* stop = nullptr;
    std::atomic<int>* runs = nullptr;
    void run() override {
      runs->fetch_add(1, std::memory_order_relaxed);
      if (stop->load(std::memory_order_acquire) == 0) pool->queueOne(this);
    }
  };
  WorkerPool pool;
  std::atomic<int> stop{0};
  std::atomic<int> runs{0};
  std::vector<Flood> flood(2 * maxPoolThreads());
  for (auto& f : flood) {
    f.pool = &pool;
    f.stop = &stop;
    f.runs = &runs;
    pool.queueOne(&f);
  }
  ASSERT_TRUE(waitFor([&] { return runs.load() > 1000; }));
  RecordJob bulk;
  pool.queueBulk(&bulk);
  const bool ran = waitFor([&] { return bulk.runs.load() == 1; });
  stop.store(1, std::memory_order_release);
  EXPECT_TRUE(ran) << "bulk work starved behind " << runs.load() << " small runs";
  pool.stop();
}

}  // namespace
}  // namespace tarvik
