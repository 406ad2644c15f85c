// Faulting an output in on pool threads: what the jobs fault in, what they leave alone, and
// that nothing of theirs touches the memory once the caller has stopped them, however late
// they start.
#include "lz4/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pool_test.h"

// Linux's value; musl's headers do not name it yet.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tarvik {
namespace {

using lz4::Prefault;
using test::Gate;
using test::GatedJob;
using test::waitFor;

constexpr size_t kChunk = Prefault::kChunk;

// Fresh anonymous memory of `chunks` whole chunks on a chunk boundary, never touched.
class Region {
 public:
  explicit Region(size_t chunks) : size_(chunks * kChunk) {
    raw_ =
        mmap(nullptr, size_ + kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw_ == MAP_FAILED) raw_ = nullptr;
    auto at = (reinterpret_cast<uintptr_t>(raw_) + kChunk - 1) & ~(kChunk - 1);
    data_ = reinterpret_cast<uint8_t*>(at);
  }
  ~Region() {
    if (raw_ != nullptr) munmap(raw_, size_ + kChunk);
  }
  bool ok() const { return raw_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Whether each page of chunk c is in memory (all of them, or with `any`, at least one).
  bool resident(size_t c, bool any = false) const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in(kChunk / page);
    if (mincore(data_ + c * kChunk, kChunk, in.data()) != 0) return false;
    for (unsigned char v : in) {
      if (((v & 1) != 0) == any) return any;
    }
    return !any;
  }
  size_t residentChunks() const {
    size_t n = 0;
    for (size_t c = 0; c < size_ / kChunk; ++c) n += resident(c, true) ? 1 : 0;
    return n;
  }

 private:
  size_t size_;
  void* raw_ = nullptr;
  uint8_t* data_ = nullptr;
};

// The advice exists from Linux 5.14 on; before, a Prefault does nothing and there is nothing
// to see. An emulator (qemu-user, which runs the arm64 tests) may accept it and fault nothing
// in: nothing to see there either.
bool populateWorks() {
  Region probe(1);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  return probe.ok() && madvise(probe.data(), page, MADV_POPULATE_WRITE) == 0 &&
         mincore(probe.data(), page, &in) == 0 && (in & 1) != 0;
}

// Every thread of `pool` held by a gated job, so that anything queued next waits.
struct BusyPool {
  WorkerPool pool;
  Gate gate;
  std::atomic<int> started{0};
  std::vector<GatedJob> jobs{static_cast<size_t>(maxPoolThreads())};

  BusyPool() {
    for (GatedJob& j : jobs) {
      j.gate = &gate;
      j.started = &started;
      pool.queueOne(&j);
    }
  }
  bool allBusy() {
    return waitFor([&] { return started.load() == static_cast<int>(jobs.size()); });
  }
  ~BusyPool() {
    gate.release();
    pool.stop();
  }
};

TEST(Prefault, FaultsInEverythingPastTheSkipAndChangesNoByte) {
  if (!populateWorks()) GTEST_SKIP() << "MADV_POPULATE_WRITE faults nothing in here";
  Region r(6);
  ASSERT_TRUE(r.ok());
  WorkerPool pool;
  Prefault p;
  p.start(pool, r.data(), r.size() - 1000, kChunk);
  pool.stop();  // runs the job to its end
  EXPECT_EQ(p.stop(), r.size() - 1000 - kChunk);
  EXPECT_EQ(p.stop(), 0u);
  EXPECT_FALSE(r.resident(0, true));
  for (size_t c = 1; c < 6; ++c) EXPECT_TRUE(r.resident(c)) << c;
  for (size_t i = 0; i < r.size(); i += 4093) ASSERT_EQ(r.data()[i], 0) << i;
}

// A block from malloc starts a few bytes into a page (Node's Buffers do): the job counts its
// chunks from the first page boundary inside the block, faults in everything past the skip
// from there, and leaves the bytes before that boundary, and every byte, as they were.
TEST(Prefault, ABlockThatStartsInsideAPage) {
  if (!populateWorks()) GTEST_SKIP() << "no MADV_POPULATE_WRITE on this system";
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t shift : {size_t{16}, page - 1}) {
    Region r(6);
    ASSERT_TRUE(r.ok());
    WorkerPool pool;
    Prefault p;
    uint8_t* block = r.data() + shift;
    p.start(pool, block, r.size() - shift, kChunk);
    pool.stop();
    // From the boundary at r.data() + page on, past one skipped chunk: up to the block's end.
    EXPECT_EQ(p.stop(), r.size() - shift - (page - shift) - kChunk) << shift;
    EXPECT_FALSE(r.resident(0, true)) << shift;
    for (size_t c = 2; c < 6; ++c) EXPECT_TRUE(r.resident(c)) << c << " with " << shift;
    for (size_t i = 0; i < r.size(); i += 4093) ASSERT_EQ(r.data()[i], 0) << i;
  }
}

// Writes that land before, during and after the job's fault-ins all stay: the job never
// writes a byte.
TEST(Prefault, ConcurrentWritesAreKept) {
  Region r(8);
  ASSERT_TRUE(r.ok());
  WorkerPool pool;
  for (int round = 0; round < 4; ++round) {
    Prefault p;
    p.start(pool, r.data(), r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) r.data()[i] = static_cast<uint8_t>(i * 7 + round);
    p.stop();
    for (size_t i = 0; i < r.size(); ++i) {
      ASSERT_EQ(r.data()[i], static_cast<uint8_t>(i * 7 + round)) << i;
    }
  }
}

// A job that finds the decoder ahead goes on after the chunk the decoder is about to reach,
// and faults in none of the ones it has passed.
TEST(Prefault, AJobOvertakenGoesOnBeyondTheDecoder) {
  if (!populateWorks()) GTEST_SKIP() << "MADV_POPULATE_WRITE faults nothing in here";
  Region r(10);
  ASSERT_TRUE(r.ok());
  std::memset(r.data(), 1, 4 * kChunk);  // the decoder has written chunks 0 to 3
  WorkerPool pool;
  Prefault p;
  p.start(pool, r.data(), r.size(), 0);
  pool.stop();
  EXPECT_EQ(p.stop(), 5 * kChunk);  // chunks 5 to 9
  EXPECT_FALSE(r.resident(4, true));
  for (size_t c = 5; c < 10; ++c) EXPECT_TRUE(r.resident(c)) << c;
}

// Stopped before its job could start, a Prefault returns at once; the job, run later, touches
// nothing (not even memory mapped anew where the output was) and frees its state.
TEST(Prefault, StoppedBeforeTheJobStartsAndTheMemoryReusedMeanwhile) {
  BusyPool busy;
  ASSERT_TRUE(busy.allBusy());
  Region r(4);
  ASSERT_TRUE(r.ok());
  Prefault p;
  p.start(busy.pool, r.data(), r.size(), 0);
  EXPECT_EQ(p.stop(), 0u);
  // The output's owner frees it, and something else is mapped at the same addresses.
  ASSERT_EQ(munmap(r.data(), r.size()), 0);
  void* again = mmap(r.data(), r.size(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(again, static_cast<void*>(r.data()));
  busy.gate.release();
  busy.pool.stop();  // the late job has run
  EXPECT_EQ(r.residentChunks(), 0u);
}

// The same when the Prefault goes out of scope with its job still queued, as a call that
// returns early does.
TEST(Prefault, DestroyedWithItsJobQueued) {
  BusyPool busy;
  ASSERT_TRUE(busy.allBusy());
  Region r(3);
  ASSERT_TRUE(r.ok());
  {
    Prefault p;
    p.start(busy.pool, r.data(), r.size(), 0);
  }
  busy.gate.release();
  busy.pool.stop();
  EXPECT_EQ(r.residentChunks(), 0u);
}

TEST(Prefault, NothingOnAStoppedPoolOrWithNothingPastTheSkip) {
  Region r(2);
  ASSERT_TRUE(r.ok());
  WorkerPool pool;
  Prefault none;
  none.start(pool, r.data(), r.size(), r.size());
  EXPECT_EQ(none.stop(), 0u);
  pool.stop();
  Prefault late;
  late.start(pool, r.data(), r.size(), 0);
  EXPECT_EQ(late.stop(), 0u);
  EXPECT_EQ(r.residentChunks(), 0u);
}

// Many outputs at once, each written by its own thread while its job faults it in and then
// stopped at a random point, on a pool shared with them all: the protocol under contention
// (the thread sanitizer's case).
TEST(Prefault, ManyCallersStopAtRandomPoints) {
  WorkerPool pool;
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        Region r(4);
        if (!r.ok()) return;
        Prefault p;
        p.start(pool, r.data(), r.size(), 0);
        const size_t upTo = r.size() / 4 * static_cast<size_t>((t + round) % 5);
        std::memset(r.data(), 0x5a, upTo);
        p.stop();
        for (size_t i = 0; i < upTo; i += 511) bad += r.data()[i] != 0x5a;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarvik
