/*
 * Checks the hashing of files by three routes: one file at a time, a list fed in order into one
 * running hash, and a list spread over a worker pool with a 16-byte digest per slot. Lists are
 * built as null-terminated paths, parsed into an EntryTable, and handed on as its pointer array,
 * so the list string has to outlive the batch. Expected values come from hashing the same bytes in
 * memory, which the tests can do because the file contents are generated from a size and a salt. A
 * batch reports its end through a callback, and its results are read only after that or after the
 * pool has stopped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hash/hash.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

// A scratch directory, removed with everything in it.
class TempDir {
 public:
  // A plain EXPECT, because gtest's ASSERT macros return from the function and so cannot be used
  // in a constructor.
  TempDir() {
    path_ = tarvik::tempDir("native");
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Makes or truncates the file and returns its full path. An empty vector gives an empty file,
  // which the sparse files further down start from.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string p = path_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return p;
  }

 private:
  std::string path_;
};

// A linear congruential generator modulo 2^32: the same size and salt give the same bytes on each
// run. The top byte is taken because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> pattern(size_t size, uint32_t salt) {
  std::vector<uint8_t> v(size);
  uint32_t x = 0x9e3779b9u ^ salt;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// "f<i>" (built by appending: GCC 12 warns falsely about `"f" + std::to_string(i)`).
std::string numbered(int i) {
  std::string s = "f";
  s += std::to_string(i);
  return s;
}

bool same(XXH128_hash_t a, XXH128_hash_t b) {
  return a.low64 == b.low64 && a.high64 == b.high64;
}

// An entry counts only once its null byte is seen: the five bytes "a\0b\0c" give "a" and "b", and
// the unfinished "c" is dropped. Adjacent nulls give empty entries. The strings are built with
// explicit lengths, since a bare literal would end at its first null.
TEST(EntryTable, ParsesInPlace) {
  struct Case {
    std::string bytes;
    std::vector<std::string> entries;
  } cases[] = {
      {"", {}},
      {"abc", {}},
      {std::string("a\0b\0c", 5), {"a", "b"}},
      {std::string("\0a\0", 3), {"", "a"}},
      {std::string("a\0\0\0", 4), {"a", "", ""}},
      {std::string("\0", 1), {""}},
  };
  for (const Case& c : cases) {
    EntryTable table;
    auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    ASSERT_TRUE(table.parse(data, c.bytes.size()));
    ASSERT_EQ(table.size(), c.entries.size()) << c.bytes;
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(std::string(table[i]), c.entries[i]);
      // Pointers into the caller's buffer, not copies.
      EXPECT_GE(table[i], c.bytes.data());
      EXPECT_LT(table[i], c.bytes.data() + c.bytes.size());
    }
    // A table with entries is followed by a null pointer, as in argv. With no entries the test
    // asks nothing of data().
    if (table.size() > 0) {
      EXPECT_EQ(table.data()[table.size()], nullptr);
    }
  }
  // Growth past the first 16 slots, and reparsing a table in use.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += std::to_string(i) + '\0';
  EntryTable table;
  ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(many.data()), many.size()));
  ASSERT_EQ(table.size(), 1000u);
  EXPECT_STREQ(table[999], "999");
  // An empty parse has to clear the thousand entries from before, not leave them in place.
  ASSERT_TRUE(table.parse(nullptr, 0));
  EXPECT_EQ(table.size(), 0u);
}

// The rows fit this rule: one job per four files, rounded up, limited by the concurrency, the cap
// and 32, and at least 1; then a batch of n / (4 * jobs), kept within 1 to 32. For n=100 and
// concurrency 8 that is 8 jobs and 100 / 32 = 3 files a batch; for n=50, concurrency 20 and cap 32
// it is 13 jobs and a batch of 1.
TEST(ParallelPlan, JobCountAndBatchSize) {
  struct Case {
    size_t n;
    int concurrency;
    int cap;
    int jobs;
    size_t batch;
  } cases[] = {
      {0, 8, 10, 1, 1},
      {1, 8, 10, 1, 1},
      {5, 8, 10, 2, 1},
      {100, 8, 10, 8, 3},
      {10000, 8, 10, 8, 32},
      {33, 1, 10, 1, 8},
      {10000, 64, 10, 10, 32},
      {50, 20, 10, 10, 1},
      {40, 10, 10, 10, 1},
      {7, 100, 10, 2, 1},
      {1000, 3, 10, 3, 32},
      {129, 1, 10, 1, 32},
      // A pool of more threads: the wanted number up to its cap, which never passes the jobs
      // a batch has room for. 100 large files on 15 jobs take one file at a time.
      {100, 15, 32, 15, 1},
      {100, 15, 16, 15, 1},
      {10000, 64, 32, 32, 32},
      {10000, 64, 99, 32, 32},
      {50, 20, 32, 13, 1},
  };
  for (const Case& c : cases) {
    ParallelPlan p = planParallelFiles(c.n, c.concurrency, c.cap);
    EXPECT_EQ(p.jobs, c.jobs) << "n=" << c.n << " concurrency=" << c.concurrency
                              << " cap=" << c.cap;
    EXPECT_EQ(p.batch, c.batch) << "n=" << c.n << " concurrency=" << c.concurrency
                                << " cap=" << c.cap;
  }
  // Automatic: one job per processor (at least 2), up to the pool's cap.
  ParallelPlan automatic = planParallelFiles(100000, 0);
  EXPECT_EQ(automatic.jobs, std::min(cpuCount() > 2 ? cpuCount() : 2, maxPoolThreads()));
  // A negative concurrency means automatic, just as 0 does.
  EXPECT_EQ(planParallelFiles(100000, -3).jobs, automatic.jobs);
}

TEST(FileHash, WholeFilesAcrossTheChunkBoundary) {
  TempDir dir;
  // Static keeps the buffer off the stack. It is shared by all sizes, so it still holds bytes of
  // the previous file when the next one is read.
  alignas(64) static uint8_t chunk[filehash::kChunkSize];
  int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  for (size_t size : {size_t{0}, size_t{1}, size_t{131071}, size_t{131072}, size_t{131073},
                      size_t{5 * 131072 + 3}}) {
    // The size doubles as the salt, so bytes left in the buffer from another size would change the
    // digest.
    std::vector<uint8_t> bytes = pattern(size, static_cast<uint32_t>(size));
    std::string name = "f" + std::to_string(size);
    std::string p = dir.write(name, bytes);
    XXH128_hash_t expected = xxh::hash128(bytes.data(), bytes.size());
    XXH128_hash_t h;
    ASSERT_EQ(filehash::hashFile(p.c_str(), chunk, &h), filehash::Outcome::Ok);
    EXPECT_TRUE(same(h, expected)) << size;
    ASSERT_EQ(filehash::hashFileAt(dirFd, name.c_str(), chunk, &h), filehash::Outcome::Ok);
    EXPECT_TRUE(same(h, expected)) << size;

    // The streaming route: XXH3 gives the same digest for data fed in pieces as for the whole, so
    // one expected value serves all three calls.
    alignas(64) XXH3_state_t state;
    xxh::reset(&state);
    UniqueFd fd = filehash::openForHashing(p.c_str());
    ASSERT_TRUE(fd);
    EXPECT_EQ(filehash::feedOpenFile(fd.get(), chunk, &state), filehash::Outcome::Ok);
    EXPECT_TRUE(same(xxh::digest(&state), expected)) << size;
  }
  ::close(dirFd);
}

TEST(FileHash, FailuresYieldZero) {
  TempDir dir;
  alignas(64) static uint8_t chunk[filehash::kChunkSize];
  // Starts as non-zero, and is set back before each call, so that a zero result proves the failing
  // call wrote it.
  XXH128_hash_t h{1, 1};
  EXPECT_EQ(filehash::hashFile((dir.path() + "/missing").c_str(), chunk, &h),
            filehash::Outcome::CannotOpen);
  EXPECT_TRUE(same(h, XXH128_hash_t{0, 0}));
  h = {1, 1};
  // A directory can be opened read-only but not read, so this reaches the read failure and not the
  // open failure.
  EXPECT_EQ(filehash::hashFile(dir.path().c_str(), chunk, &h), filehash::Outcome::ReadError);
  EXPECT_TRUE(same(h, XXH128_hash_t{0, 0}));
  h = {1, 1};
  EXPECT_EQ(filehash::hashFileAt(AT_FDCWD, dir.path().c_str(), chunk, &h),
            filehash::Outcome::ReadError);
  EXPECT_TRUE(same(h, XXH128_hash_t{0, 0}));
  // Descriptors are opened close-on-exec.
  UniqueFd fd = filehash::openForHashing(dir.path().c_str());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

// Runs one ParallelFileDigests to its end and waits for `finished`.
struct BatchRun {
  ParallelFileDigests batch;
  // The release store pairs with the acquire load in wait(), so the digests and counters written
  // before the callback are visible to the waiting test. The store has to stay the callback's last
  // use of the run, which its owner may destroy once it sees true.
  std::atomic<bool> done{false};
  // Static, so that it fits a plain function pointer; the run comes back through `owner`.
  static void finished(void* owner) {
    static_cast<BatchRun*>(owner)->done.store(true, std::memory_order_release);
  }
  void wait() {
    while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
};

TEST(ParallelFileDigests, EverySlotHoldsItsFile) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < 300; ++i) {
    // File 0 is empty, file 7 is 300000 bytes and the rest stay under 3000, so one slow file sits
    // among many quick ones and the digests may be finished out of order.
    contents.push_back(pattern(i == 7 ? 300000 : (i * 131) % 3000, i));
    paths.push_back(dir.write(numbered(i), contents.back()));
  }
  // Replaced only after all files are written, so that contents[i] still belongs to slot i. The
  // empty path becomes an empty entry, which keeps its slot.
  paths[11] = dir.path() + "/missing";
  paths[12] = "";
  std::string list;
  for (auto& p : paths) list += p + '\0';

  WorkerPool pool;
  for (bool throwOnError : {true, false}) {
    for (int concurrency : {0, 1, 3, 10}) {
      EntryTable table;
      ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
      MallocPtr<uint8_t> digests(allocDigestArray(table.size()));
      auto run = std::make_unique<BatchRun>();
      run->batch.entries = table.data();
      run->batch.count = table.size();
      run->batch.digests = digests.get();
      run->batch.throwOnError = throwOnError;
      run->batch.pool = &pool;
      run->batch.owner = run.get();
      run->batch.finished = &BatchRun::finished;
      run->batch.start(concurrency);
      run->wait();
      // Slots 11 and 12 both lack a file, yet the expected value is 1, and 0 when throwOnError is
      // off. The digests must be the same in both modes.
      EXPECT_EQ(run->batch.unreadable.load(), throwOnError ? 1 : 0);
      EXPECT_EQ(run->batch.stoppedEarly.load(), 0);
      for (size_t i = 0; i < paths.size(); ++i) {
        // Stays all zeros for slots 11 and 12, which is what a slot without a readable file must
        // hold.
        uint8_t expected[16] = {};
        if (i != 11 && i != 12) {
          xxh::storeDigest128(xxh::hash128(contents[i].data(), contents[i].size()), expected);
        }
        EXPECT_EQ(std::memcmp(digests.get() + i * 16, expected, 16), 0) << "slot " << i;
      }
    }
  }
}

// A job that holds its worker until released.
struct GateJob final : PoolJob {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  void run() override {
    entered.store(true);
    while (!open.load()) std::this_thread::yield();
  }
};

TEST(ParallelFileDigests, StopsReadingWhenThePoolStops) {
  TempDir dir;
  std::string list;
  for (int i = 0; i < 40; ++i) list += dir.write(numbered(i), pattern(100, i)) + '\0';
  EntryTable table;
  ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
  MallocPtr<uint8_t> digests(allocDigestArray(table.size()));
  // A filler other than zero, so that the zeros checked at the end must have been written by the
  // batch.
  std::memset(digests.get(), 0xab, table.size() * 16);

  WorkerPool pool;
  GateJob gate;
  // Waiting for `entered` makes sure the gate holds the worker before the batch is queued;
  // otherwise the batch could run before the pool stops.
  pool.queueOne(&gate);
  while (!gate.entered.load()) std::this_thread::yield();
  BatchRun run;
  run.batch.entries = table.data();
  run.batch.count = table.size();
  run.batch.digests = digests.get();
  run.batch.pool = &pool;
  run.batch.owner = &run;
  run.batch.finished = &BatchRun::finished;
  run.batch.start(1);  // one job, queued behind the gate on the only worker
  // stop() waits for the gate, so calling it on this thread would hang with the gate still closed.
  // The gate opens only once stopping() is true, so the batch's job starts with the stop already
  // in effect.
  std::thread stopper([&] { pool.stop(); });
  while (!pool.stopping()) std::this_thread::yield();
  gate.open.store(true);
  stopper.join();  // stop() runs what was queued before it returns
  ASSERT_TRUE(run.done.load());
  EXPECT_EQ(run.batch.stoppedEarly.load(), 1);
  // Every slot was written (with zeros), none left as it was.
  for (size_t i = 0; i < table.size() * 16; ++i) ASSERT_EQ(digests.get()[i], 0) << i;
}

// `fed` is what the hash must have taken in. An empty entry is skipped even with throwOnError; a
// missing file or a directory is skipped without it, and with it ends the run, leaving only `a`
// hashed and `b` untouched.
TEST(Sequential, FeedsEveryReadableFileInOrder) {
  TempDir dir;
  std::vector<uint8_t> a = pattern(200000, 1), b = pattern(17, 2);
  std::string pa = dir.write("a", a), pb = dir.write("b", b);
  std::string missing = dir.path() + "/missing";
  std::vector<uint8_t> both(a);
  both.insert(both.end(), b.begin(), b.end());
  struct Case {
    std::vector<std::string> paths;
    bool throwOnError;
    SequentialOutcome outcome;
    std::vector<uint8_t> fed;
  } cases[] = {
      {{pa, "", pb}, true, SequentialOutcome::Ok, both},
      {{pa, missing, pb}, false, SequentialOutcome::Ok, both},
      {{pa, dir.path(), pb}, false, SequentialOutcome::Ok, both},
      {{pa, missing, pb}, true, SequentialOutcome::CannotOpen, a},
      {{pa, dir.path(), pb}, true, SequentialOutcome::ReadError, a},
      {{}, true, SequentialOutcome::Ok, {}},
  };
  for (const Case& c : cases) {
    std::string list;
    for (auto& p : c.paths) list += p + '\0';
    EntryTable table;
    ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
    alignas(64) XXH3_state_t state;
    xxh::reset(&state);
    EXPECT_EQ(feedFilesSequential(table, &state, c.throwOnError), c.outcome);
    EXPECT_TRUE(same(xxh::digest(&state), xxh::hash128(c.fed.data(), c.fed.size())));
  }
}

// A list starts with at most kSmallFileJobs jobs unless more are asked for; every file of
// kLargeFile bytes or more adds one, up to one job per processor. (On a machine of fewer
// processors the plan already holds every job and nothing is added.)
TEST(ParallelFileDigests, LargeFilesAddJobsUpToOnePerProcessor) {
  TempDir dir;
  // Four files per possible job, so the length of the list never limits the job count below
  // kMaxFileJobs.
  constexpr int kFiles = 4 * kMaxFileJobs;
  std::string large;
  std::string small;
  for (int i = 0; i < kFiles; ++i) {
    // Sparse: read as kLargeFile zero bytes, written in no time.
    std::string path = dir.write("large" + std::to_string(i), {});
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kLargeFile)), 0);
    large += path + '\0';
    small += dir.write("small" + std::to_string(i), pattern(100, i)) + '\0';
  }
  // The large files are all zeros, so a single digest computed in memory serves for each of their
  // slots.
  std::vector<uint8_t> zeros(kLargeFile);
  uint8_t zeroDigest[16];
  xxh::storeDigest128(xxh::hash128(zeros.data(), zeros.size()), zeroDigest);
  WorkerPool pool;
  for (const std::string* list : {&large, &small}) {
    for (int concurrency : {0, 3, kMaxFileJobs}) {
      EntryTable table;
      ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(list->data()), list->size()));
      MallocPtr<uint8_t> digests(allocDigestArray(table.size()));
      auto run = std::make_unique<BatchRun>();
      run->batch.entries = table.data();
      run->batch.count = table.size();
      run->batch.digests = digests.get();
      run->batch.pool = &pool;
      run->batch.owner = run.get();
      run->batch.finished = &BatchRun::finished;
      run->batch.start(concurrency);
      run->wait();
      const ParallelFileDigests& b = run->batch;
      std::string where = (list == &large ? "large" : "small") +
                          std::string(" files, concurrency ") + std::to_string(concurrency);
      // Repeats the automatic rule: one job per processor, but at least 2.
      const int asked = concurrency > 0 ? concurrency : std::max(cpuCount(), 2);
      EXPECT_EQ(b.maxJobs, std::min({kFiles / 4, maxPoolThreads(), asked})) << where;
      // Only an automatic run starts below its maximum. With concurrency 3, and room for 3 jobs in
      // the pool and the list, the plan already has all 3 and large files add none.
      EXPECT_EQ(b.plan.jobs, concurrency > 0 ? b.maxJobs : std::min(b.maxJobs, kSmallFileJobs))
          << where;
      EXPECT_EQ(b.startedJobs.load(), list == &large ? b.maxJobs : b.plan.jobs) << where;
      // The list test in the condition skips the small files, whose digests differ from
      // zeroDigest.
      for (int i = 0; i < kFiles && list == &large; ++i) {
        EXPECT_EQ(std::memcmp(digests.get() + i * 16, zeroDigest, 16), 0)
            << where << ", slot " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvik
