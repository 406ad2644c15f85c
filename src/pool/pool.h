// The add-on's own worker pool: one per environment, embedded in AddonData. Threads start on
// demand, take jobs from two FIFO queues, and leave after an idle timeout or on poolTrim(). The
// bulk queue holds work known to be long (a large LZ4 block, a file past its first chunk), so
// that a small task queued behind thousands of them still starts at the next free worker. A job
// that has to wait for something outside the process (a lock another process holds) never
// sleeps on a worker: it asks to run again later (queueAfter), and one timer thread per pool
// puts it back in the queue when its time comes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace tarvik {

// The pause of a spin-wait loop: lets the sibling hardware thread run and saves power.
inline void cpuRelax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// A unit of work. The pool never owns a job: it links it, calls run() once on a worker thread
// and never touches it after run() returns.
struct PoolJob {
  virtual void run() = 0;
  virtual ~PoolJob() = default;

  PoolJob* next = nullptr;  // queue link; a PromiseTask reuses it for the completion queue
  uint64_t dueNs = 0;       // queueAfter: when the job goes back in the queue (monotonic clock)
};

// First member of every parallel batch context: the job that brings it to zero finishes the
// batch, and no other job may touch the context after its own decrement.
struct BatchCounter {
  std::atomic<int32_t> unfinished{0};

  // True for exactly one caller: the last job of the batch.
  bool finishOne() { return unfinished.fetch_sub(1, std::memory_order_seq_cst) == 1; }
};

// A job of a parallel batch: run() calls ctx->runJob(). The context outlives every job.
template <class Context>
struct BatchJob final : PoolJob {
  Context* ctx = nullptr;
  void run() override { ctx->runJob(); }
};

class WorkerPool {
 public:
  static constexpr int kMaxThreads = 32;
  static constexpr size_t kStackSize = 262144;
  // Every worker's thread name (at most 15 bytes): /proc/self/task/*/comm tells them apart.
  static constexpr const char* kThreadName = "tarvik-pool";

  WorkerPool();
  ~WorkerPool();  // stops the pool (runs what is queued, joins) and destroys the semaphore
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // One promise task: wakes one idle worker, and starts another thread (up to the cap) when
  // every worker is running a job, so that nothing queued waits behind a worker that blocks.
  // False, with the job not queued, when the pool has no thread and none can be started
  // (pthread_create refused: a pids limit, RLIMIT_NPROC): the job would wait forever.
  bool queueOne(PoolJob* job) { return queue(job, false); }
  // The same for long work: into the bulk queue, which workers take from once the first queue
  // is empty, and, while both hold jobs, once kBulkTurnMs have passed and kBulkTurnPops pops
  // of small work were made since the last bulk pop: bulk work never starves, and small work
  // gets nearly every pop however fast or slow the pops come.
  bool queueBulk(PoolJob* job) { return queue(job, true); }
  static constexpr uint32_t kBulkTurnMs = 10;
  static constexpr uint32_t kBulkTurnPops = 16;
  // The error of the last pthread_create that failed (0: none failed yet).
  int threadStartError() const { return startError_.load(std::memory_order_relaxed); }

  // Queues `job` again once `ms` milliseconds have passed, from the timer thread; the caller
  // returns from run() at once and must not touch the job afterwards. Once the pool stops,
  // every job waiting here is queued at once (it then sees stopping() and gives up). Without a
  // timer thread (none could be started) the calling worker sleeps the time itself and queues
  // the job behind everything already queued.
  void queueAfter(PoolJob* job, uint32_t ms);

  // A parallel batch of `count` jobs laid out contiguously; asks for `wanted` threads.
  template <class Job>
  void submitBatch(Job* jobs, int count, int wanted) {
    if (count <= 0) return;
    for (int i = 0; i + 1 < count; ++i) jobs[i].next = &jobs[i + 1];
    jobs[count - 1].next = nullptr;
    submitChain(&jobs[0], &jobs[count - 1], count, wanted);
  }

  // Called by a job on its worker once it has nothing left to do but return (a promise task
  // that has completed): the worker counts as free from here on, so work queued in answer to
  // that completion does not start a thread for a worker that is about to be idle, and a
  // trim() from here on retires it once it is idle. Does nothing on any other thread, and on
  // a second call.
  static void currentJobFinishing();

  void ensureThreads(int wanted);
  void trim();  // poolTrim(): idle workers retire, busy ones are left alone
  // Every queued or timed job still runs, on the workers or, when none is left, on the caller;
  // every worker and the timer thread are joined; idempotent.
  void stop();

  bool stopping() const { return stopping_.load(std::memory_order_acquire) != 0; }
  int threadCountHint() const { return threadCount_.load(std::memory_order_relaxed); }

  // For tests and diagnostics.
  int idleCount() const { return idleCount_.load(std::memory_order_relaxed); }

 private:
  friend struct PoolTestPeer;
  static void* threadMain(void* pool);
  void workerLoop();
  bool queue(PoolJob* job, bool bulk);
  void push(PoolJob* job, bool bulk = false) { submitChainNoWake(job, job, bulk); }
  void submitChainNoWake(PoolJob* first, PoolJob* last, bool bulk = false);
  void submitChain(PoolJob* first, PoolJob* last, int count, int wanted);
  // Takes the first queued job and counts it as running until runJob has run it. `backlog`,
  // when given, tells whether more jobs were left in the queue.
  PoolJob* pop(bool* backlog = nullptr);
  // Runs a job taken by pop(). `snapshot` is the worker's generation, taken again when the job
  // finishes: a trim during the job leaves the worker alone, one after it does not.
  void runJob(PoolJob* job, uint32_t* snapshot);
  void finishJob(uint32_t* snapshot);
  void ensureThreadsLocked(int wanted);  // under threadsMutex_
  // Starts one more thread (up to the cap) if every worker is running a job.
  void growIfAllBusy();
  void drain();
  bool tryRetire();
  bool queueEmpty();
  void lockQueue();
  void unlockQueue() { queueLock_.store(0, std::memory_order_release); }
  void wake(int times);
  // Takes `job` back out of the queue; false when a worker has taken it already.
  bool unlinkQueued(PoolJob* job);
  static void* timerMain(void* pool);
  void timerLoop();
  void stopTimer();

  // Queue: any thread, under queueLock_ (hasWork_ is also read without it, as a hint).
  alignas(64) std::atomic<uint8_t> queueLock_{0};
  std::atomic<uint8_t> hasWork_{0};
  PoolJob* head_ = nullptr;
  PoolJob* tail_ = nullptr;
  PoolJob* bulkHead_ = nullptr;
  PoolJob* bulkTail_ = nullptr;
  uint64_t lastBulkNs_ = 0;  // when a worker last took bulk work (monotonic clock)
  uint32_t frontPops_ = 0;   // pops of small work since, while bulk work waited

  alignas(64) os::Semaphore wakeSem_;

  // threads_ and threadCount_: under threadsMutex_ (threadCount_ is read without it as a hint).
  alignas(64) pthread_mutex_t threadsMutex_ = PTHREAD_MUTEX_INITIALIZER;

  alignas(64) std::atomic<int32_t> stopping_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<int32_t> threadCount_{0};
  std::atomic<int32_t> startError_{0};

  alignas(64) std::atomic<int32_t> idleCount_{0};
  pthread_t threads_[kMaxThreads] = {};

  // What runJob leaves on its thread for currentJobFinishing: read and cleared only there.
  struct RunningJob {
    WorkerPool* pool;
    uint32_t* snapshot;
  };

  // Workers inside a job's run(). Incremented under queueLock_ by the pop that takes the job,
  // so that a producer that has pushed (and released queueLock_) sees every worker that took
  // a job before its push; decremented without the lock when the job returns.
  alignas(64) std::atomic<int32_t> running_{0};

  // Jobs waiting for their queueAfter time, unsorted (a few lock waits at most), and the timer
  // thread that queues them: any thread, under timerMutex_. timerStarted_ once the thread
  // exists; timerStopped_ once stop() has flushed the list (jobs are then queued at once).
  alignas(64) pthread_mutex_t timerMutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t timerCond_;
  PoolJob* timed_ = nullptr;
  pthread_t timerThread_ = {};
  bool timerStarted_ = false;
  bool timerStopped_ = false;

  // Tests only: called by a retiring worker, under threadsMutex_, after its first look at the
  // empty queue and before it leaves the thread table, so a test can submit exactly there.
  void (*retireWindowHook_)(WorkerPool*) = nullptr;
};

// Process-wide values, computed once.
int cpuCount();
int maxPoolThreads();
uint32_t poolIdleTimeoutMs();
// Parses TARVIK_POOL_IDLE_TIMEOUT_MS text; exposed for tests.
uint32_t parseIdleTimeoutMs(const char* text);

// Thread count for a batch: min(ceil(items / perThread), cap, requested or max(cpuCount, 2)),
// at least 1.
int parallelism(int requested, size_t items, int cap, int perThread);

}  // namespace tarvik
