#include "pool/pool.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "os/os.h"

namespace tarvik {
namespace {

// Per worker thread: the RunningJob of the job the thread is running, or null. Set by runJob
// around each job, cleared by the job's finishing call or when run() returns.
// A pthread key rather than thread_local: the add-on's TLS would need the dynamic loader's
// __tls_get_addr, one more library the shared object depends on.
struct RunningKey {
  pthread_key_t key;
  bool ok;
};
const RunningKey& runningKey() {
  static const RunningKey k = [] {
    RunningKey r{};
    r.ok = pthread_key_create(&r.key, nullptr) == 0;
    return r;
  }();
  return k;
}

uint64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

constexpr uint32_t kDefaultIdleTimeoutMs = 15000;
constexpr uint32_t kMaxIdleTimeoutMs = 3600000;
constexpr int kSpinRounds = 32;

// glibc carves a thread's static TLS out of its requested stack. ThreadSanitizer's runtime
// keeps about 768 KiB of per-thread state there, which would leave a 256 KiB pool stack too
// small for the 128 KiB chunk buffers that file hashing keeps on it; the instrumented build
// gets that room back on top.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kStackExtra = size_t{1} << 20;
#else
constexpr size_t kStackExtra = 0;
#endif

void lockOrDie(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc != 0) {
    // Nothing sensible can go on with a broken thread table.
    std::abort();
  }
}

}  // namespace

int cpuCount() {
  // The processors this process may run on, as Node's os.availableParallelism() counts them: a
  // container or a `taskset` limited to two of them gets a pool of two, not one per processor of
  // the machine.
  static const int n = [] {
    int allowed = os::allowedCpuCount();
    if (allowed > 0) return allowed;
    long v = os::onlineCpuCount();
    return v <= 0 ? 1 : static_cast<int>(v > INT_MAX ? INT_MAX : v);
  }();
  return n;
}

int maxPoolThreads() {
  static const int n = [] {
    int c = cpuCount();
    return c < 2 ? 2 : (c > WorkerPool::kMaxThreads ? WorkerPool::kMaxThreads : c);
  }();
  return n;
}

uint32_t parseIdleTimeoutMs(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultIdleTimeoutMs;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || v < 1 || v > kMaxIdleTimeoutMs) return kDefaultIdleTimeoutMs;
  return static_cast<uint32_t>(v);
}

uint32_t poolIdleTimeoutMs() {
  static const uint32_t ms = parseIdleTimeoutMs(std::getenv("TARVIK_POOL_IDLE_TIMEOUT_MS"));
  return ms;
}

int parallelism(int requested, size_t items, int cap, int perThread) {
  long long r = requested > 0 ? requested : (cpuCount() > 2 ? cpuCount() : 2);
  long long per = perThread > 0 ? perThread : 1;
  long long want = static_cast<long long>((items + per - 1) / per);
  if (want > cap) want = cap;
  if (want > r) want = r;
  return want <= 0 ? 1 : static_cast<int>(want);
}

WorkerPool::WorkerPool() {
  os::initMonotonicCond(&timerCond_);
}

WorkerPool::~WorkerPool() {
  stop();
  pthread_cond_destroy(&timerCond_);
}

void WorkerPool::lockQueue() {
  while (queueLock_.exchange(1, std::memory_order_acquire) != 0) {
    while (queueLock_.load(std::memory_order_relaxed) != 0) cpuRelax();
  }
}

void WorkerPool::submitChainNoWake(PoolJob* first, PoolJob* last, bool bulk) {
  last->next = nullptr;
  PoolJob*& head = bulk ? bulkHead_ : head_;
  PoolJob*& tail = bulk ? bulkTail_ : tail_;
  lockQueue();
  if (tail != nullptr) {
    tail->next = first;
  } else {
    head = first;
  }
  tail = last;
  hasWork_.store(1, std::memory_order_relaxed);
  unlockQueue();
}

PoolJob* WorkerPool::pop(bool* backlog) {
  lockQueue();
  bool bulk = false;
  if (bulkHead_ != nullptr) {
    bulk = head_ == nullptr;
    // The clock only once enough small work went first: a pop of small work alone reads none.
    if (!bulk && ++frontPops_ > kBulkTurnPops) {
      const uint64_t now = monotonicNs();
      bulk = now - lastBulkNs_ >= uint64_t{kBulkTurnMs} * 1000000u;
      if (bulk) lastBulkNs_ = now;
    }
    if (bulk) frontPops_ = 0;
  }
  PoolJob*& head = bulk ? bulkHead_ : head_;
  PoolJob*& tail = bulk ? bulkTail_ : tail_;
  PoolJob* job = head;
  if (job != nullptr) {
    running_.fetch_add(1, std::memory_order_relaxed);
    head = job->next;
    if (head == nullptr) tail = nullptr;
  }
  const bool more = head_ != nullptr || bulkHead_ != nullptr;
  if (!more) hasWork_.store(0, std::memory_order_relaxed);
  if (backlog != nullptr) *backlog = more;
  unlockQueue();
  return job;
}

bool WorkerPool::queueEmpty() {
  lockQueue();
  bool empty = head_ == nullptr && bulkHead_ == nullptr;
  unlockQueue();
  return empty;
}

void WorkerPool::wake(int times) {
  for (int i = 0; i < times; ++i) wakeSem_.post();
}

bool WorkerPool::unlinkQueued(PoolJob* job) {
  lockQueue();
  PoolJob* at = nullptr;
  for (int lane = 0; lane < 2 && at == nullptr; ++lane) {
    PoolJob*& head = lane == 0 ? head_ : bulkHead_;
    PoolJob*& tail = lane == 0 ? tail_ : bulkTail_;
    PoolJob* before = nullptr;
    at = head;
    while (at != nullptr && at != job) {
      before = at;
      at = at->next;
    }
    if (at != nullptr) {
      (before != nullptr ? before->next : head) = at->next;
      if (tail == at) tail = before;
    }
  }
  if (head_ == nullptr && bulkHead_ == nullptr) hasWork_.store(0, std::memory_order_relaxed);
  unlockQueue();
  return at != nullptr;
}

bool WorkerPool::queue(PoolJob* job, bool bulk) {
  push(job, bulk);
  // A job may wait for a lock for a long time on its worker. Whoever sees a queue that every
  // worker is too busy for starts another thread: the producer here, after its push, or the
  // worker whose pop leaves jobs behind (workerLoop). Both look at running_ after a queueLock_
  // section, so between them no job is left behind busy workers unnoticed.
  if (running_.load(std::memory_order_relaxed) >= threadCount_.load(std::memory_order_relaxed)) {
    growIfAllBusy();
  }
  if (idleCount_.load(std::memory_order_seq_cst) > 0) wake(1);
  if (threadCount_.load(std::memory_order_relaxed) != 0) return true;
  // Looked at under threadsMutex_: no thread is being started meanwhile either. A pool that is
  // stopping runs what is left on the stopping thread.
  lockOrDie(&threadsMutex_);
  bool stranded = threadCount_.load(std::memory_order_relaxed) == 0 && !stopping();
  if (stranded) {
    ensureThreadsLocked(1);
    stranded = threadCount_.load(std::memory_order_relaxed) == 0;
  }
  bool taken = stranded && unlinkQueued(job);
  pthread_mutex_unlock(&threadsMutex_);
  return !taken;
}

void WorkerPool::growIfAllBusy() {
  if (stopping()) return;
  lockOrDie(&threadsMutex_);
  int have = threadCount_.load(std::memory_order_relaxed);
  // Looked at again now: the jobs seen waiting may have been taken meanwhile, and a thread
  // started for nothing would only sit idle.
  bool needed =
      have < maxPoolThreads() && running_.load(std::memory_order_relaxed) >= have && !queueEmpty();
  pthread_mutex_unlock(&threadsMutex_);
  // ensureThreads adds nothing when another caller got there first.
  if (needed) ensureThreads(have + 1);
}

void WorkerPool::submitChain(PoolJob* first, PoolJob* last, int count, int wanted) {
  (void)count;
  submitChainNoWake(first, last);
  if (wanted > threadCount_.load(std::memory_order_relaxed)) ensureThreads(wanted);
  int idle = idleCount_.load(std::memory_order_seq_cst);
  wake(idle < wanted ? idle : wanted);
}

void WorkerPool::ensureThreads(int wanted) {
  if (stopping()) return;
  lockOrDie(&threadsMutex_);
  ensureThreadsLocked(wanted);
  pthread_mutex_unlock(&threadsMutex_);
}

void WorkerPool::ensureThreadsLocked(int wanted) {
  int have = threadCount_.load(std::memory_order_relaxed);
  int n = wanted < maxPoolThreads() ? wanted : maxPoolThreads();
  if (stopping() || n <= have) return;
  // The idle timeout is fixed before the first worker exists, on the queueing thread: getenv
  // on a worker would race with JavaScript writing process.env, which may reallocate environ.
  (void)poolIdleTimeoutMs();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize + kStackExtra);
  int created = have;
  while (created < n) {
    int rc = pthread_create(&threads_[created], &attr, &threadMain, this);
    if (rc != 0) {
      startError_.store(rc, std::memory_order_relaxed);
      break;
    }
    ++created;
  }
  threadCount_.store(created, std::memory_order_relaxed);
  pthread_attr_destroy(&attr);
}

void* WorkerPool::threadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->workerLoop();
  return nullptr;
}

void WorkerPool::runJob(PoolJob* job, uint32_t* snapshot) {
  const RunningKey& k = runningKey();
  RunningJob running{this, snapshot};
  bool announced = k.ok && pthread_setspecific(k.key, &running) == 0;
  job->run();
  if (announced) {
    currentJobFinishing();
  } else {
    finishJob(snapshot);
  }
}

void WorkerPool::finishJob(uint32_t* snapshot) {
  // Before the job's completion is published: a trim made by anyone who has seen it moves the
  // generation past this snapshot, and the worker heeds it before it waits (workerLoop).
  *snapshot = generation_.load(std::memory_order_seq_cst);
  running_.fetch_sub(1, std::memory_order_relaxed);
}

void WorkerPool::currentJobFinishing() {
  const RunningKey& k = runningKey();
  if (!k.ok) return;
  auto* running = static_cast<RunningJob*>(pthread_getspecific(k.key));
  if (running == nullptr) return;
  pthread_setspecific(k.key, nullptr);  // a slot that was set once never fails to be cleared
  running->pool->finishJob(running->snapshot);
}

void WorkerPool::drain() {
  uint32_t snapshot = 0;  // stopping: no worker retires any more
  while (PoolJob* job = pop()) runJob(job, &snapshot);
}

void WorkerPool::workerLoop() {
  uint32_t snapshot = generation_.load(std::memory_order_acquire);
  // The name shows in top, ps and debuggers. It comes after the snapshot on purpose: a thread
  // that carries it has taken its generation, so a trim from then on is news to it.
  os::nameThisThread(kThreadName);
  const uint32_t timeoutMs = poolIdleTimeoutMs();
  for (;;) {
    PoolJob* job = nullptr;
    bool backlog = false;
    if (hasWork_.load(std::memory_order_relaxed)) job = pop(&backlog);
    if (job == nullptr) {
      if (stopping()) {
        drain();
        return;
      }
      for (int i = 0; i < kSpinRounds && job == nullptr; ++i) {
        cpuRelax();
        if (hasWork_.load(std::memory_order_relaxed)) job = pop(&backlog);
      }
    }
    if (job == nullptr) {
      // Announce ourselves idle before the last look, so a producer that pushes after that
      // look sees idleCount_ > 0 and posts.
      idleCount_.fetch_add(1, std::memory_order_seq_cst);
      job = pop(&backlog);
      if (job != nullptr) {
        idleCount_.fetch_sub(1, std::memory_order_seq_cst);
      } else if (generation_.load(std::memory_order_seq_cst) != snapshot) {
        // A trim since this worker's job finished. It may have counted the worker busy and
        // posted nothing: either it saw idleCount_ above, or this load sees its generation.
        idleCount_.fetch_sub(1, std::memory_order_seq_cst);
        if (tryRetire()) return;
        snapshot = generation_.load(std::memory_order_acquire);
        continue;
      } else {
        const bool woken = wakeSem_.waitFor(timeoutMs);
        idleCount_.fetch_sub(1, std::memory_order_seq_cst);
        if (!woken) {
          if (tryRetire()) return;
          continue;
        }
        if (stopping()) {
          drain();
          return;
        }
        uint32_t now = generation_.load(std::memory_order_acquire);
        if (now != snapshot) {
          if (tryRetire()) return;
          snapshot = now;
        }
        continue;
      }
    }
    // Jobs left behind while every worker, this one included, is running one: this job may
    // block for long, so the next one gets a thread of its own.
    if (backlog &&
        running_.load(std::memory_order_relaxed) >= threadCount_.load(std::memory_order_relaxed)) {
      growIfAllBusy();
    }
    runJob(job, &snapshot);
  }
}

bool WorkerPool::tryRetire() {
  lockOrDie(&threadsMutex_);
  if (stopping() || !queueEmpty()) {
    pthread_mutex_unlock(&threadsMutex_);
    return false;
  }
  if (retireWindowHook_ != nullptr) retireWindowHook_(this);
  pthread_t self = pthread_self();
  int count = threadCount_.load(std::memory_order_relaxed);
  int slot = -1;
  for (int i = 0; i < count; ++i) {
    if (pthread_equal(threads_[i], self)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    pthread_mutex_unlock(&threadsMutex_);
    return false;
  }
  threads_[slot] = threads_[count - 1];
  threadCount_.store(count - 1, std::memory_order_relaxed);
  if (!queueEmpty()) {
    threads_[slot] = self;  // undo: the moved handle is still in the last slot
    threadCount_.store(count, std::memory_order_relaxed);
    pthread_mutex_unlock(&threadsMutex_);
    return false;
  }
  pthread_detach(self);
  pthread_mutex_unlock(&threadsMutex_);
  // From here on this thread touches nothing of the pool: the pool may be freed at any moment.
  return true;
}

void WorkerPool::trim() {
  if (stopping()) return;
  // Sequentially consistent with the idle announcement in workerLoop: a worker that is about
  // to wait is either counted here or sees the new generation itself.
  generation_.fetch_add(1, std::memory_order_seq_cst);
  wake(idleCount_.load(std::memory_order_seq_cst));
}

namespace {

timespec monotonicAt(uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

// The timer thread only waits and links: it needs little stack.
constexpr size_t kTimerStackSize = 65536;
// A timed job that found no thread to run it tries again this much later.
constexpr uint64_t kNoThreadRetryNs = 25000000;

}  // namespace

void WorkerPool::queueAfter(PoolJob* job, uint32_t ms) {
  job->dueNs = monotonicNs() + static_cast<uint64_t>(ms) * 1000000u;
  lockOrDie(&timerMutex_);
  bool started = timerStarted_;
  if (!timerStopped_ && !started) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTimerStackSize + kStackExtra);
    started = timerStarted_ = pthread_create(&timerThread_, &attr, &timerMain, this) == 0;
    pthread_attr_destroy(&attr);
  }
  const bool stopped = timerStopped_;
  if (!stopped && started) {
    job->next = timed_;
    timed_ = job;
    pthread_cond_signal(&timerCond_);
    pthread_mutex_unlock(&timerMutex_);
    return;
  }
  pthread_mutex_unlock(&timerMutex_);
  if (!stopped) {
    // No timer thread: this worker waits instead, then the job goes behind what is queued, so
    // other work still runs between its attempts.
    timespec want{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  }
  // Called from a worker, which is a thread the pool has: the job is always queued.
  (void)queueOne(job);
}

void* WorkerPool::timerMain(void* pool) {
  static_cast<WorkerPool*>(pool)->timerLoop();
  return nullptr;
}

void WorkerPool::timerLoop() {
  lockOrDie(&timerMutex_);
  while (!timerStopped_) {
    const uint64_t now = monotonicNs();
    PoolJob* due = nullptr;
    uint64_t earliest = UINT64_MAX;
    for (PoolJob** link = &timed_; *link != nullptr;) {
      PoolJob* job = *link;
      if (job->dueNs <= now) {
        *link = job->next;
        job->next = due;
        due = job;
      } else {
        if (job->dueNs < earliest) earliest = job->dueNs;
        link = &job->next;
      }
    }
    if (due != nullptr) {
      pthread_mutex_unlock(&timerMutex_);
      PoolJob* refused = nullptr;
      while (due != nullptr) {
        PoolJob* following = due->next;
        if (!queueOne(due)) {
          due->next = refused;
          refused = due;
        }
        due = following;
      }
      lockOrDie(&timerMutex_);
      // Every worker has left and none can be started: the job waits here for a later try
      // (stop() runs it in the end), not in a queue that nobody serves.
      for (PoolJob* job = refused; job != nullptr;) {
        PoolJob* following = job->next;
        job->dueNs = monotonicNs() + kNoThreadRetryNs;
        job->next = timed_;
        timed_ = job;
        job = following;
      }
      continue;
    }
    if (timed_ == nullptr) {
      // Idle as long as a worker may be, then gone: the next queueAfter starts it again.
      timespec at = monotonicAt(now + static_cast<uint64_t>(poolIdleTimeoutMs()) * 1000000u);
      if (os::waitMonotonicUntil(&timerCond_, &timerMutex_, at) == ETIMEDOUT && timed_ == nullptr &&
          !timerStopped_) {
        timerStarted_ = false;
        pthread_detach(pthread_self());
        break;  // from the unlock on, this thread touches nothing of the pool
      }
    } else {
      timespec at = monotonicAt(earliest);
      os::waitMonotonicUntil(&timerCond_, &timerMutex_, at);
    }
  }
  pthread_mutex_unlock(&timerMutex_);
}

void WorkerPool::stopTimer() {
  lockOrDie(&timerMutex_);
  timerStopped_ = true;
  bool started = timerStarted_;
  PoolJob* left = std::exchange(timed_, nullptr);
  pthread_cond_signal(&timerCond_);
  pthread_mutex_unlock(&timerMutex_);
  if (started) pthread_join(timerThread_, nullptr);
  // Due or not, each goes to the queue now; each sees stopping() and ends its wait.
  while (left != nullptr) {
    PoolJob* following = left->next;
    push(left);
    left = following;
  }
}

void WorkerPool::stop() {
  int32_t expected = 0;
  if (!stopping_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  stopTimer();
  pthread_t copy[kMaxThreads];
  lockOrDie(&threadsMutex_);
  int count = threadCount_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    wakeSem_.post();
    copy[i] = threads_[i];
  }
  threadCount_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&threadsMutex_);
  for (int i = 0; i < count; ++i) pthread_join(copy[i], nullptr);
  // What no worker was left to run (the pool never had a thread, or lost them all) runs here:
  // a queued task is never dropped with its pins and promise.
  drain();
}

}  // namespace tarvik
