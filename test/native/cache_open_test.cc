// The open's validation jobs over many entries: a tree of files, a cache file describing it,
// and CacheOpenWork on a pool of its own. Run under TSan by the thread-sanitizer build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/entry_engine.h"
#include "cache/open_task.h"
#include "cache_writer.h"
#include "pool_test.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

namespace stdfs = std::filesystem;

class CacheOpenJobs : public ::testing::Test {
 protected:
  static constexpr int kFiles = 3000;

  void SetUp() override {
    dir = tarvik::tempDir("open");
    ASSERT_FALSE(dir.empty());
    root = dir + "/root";
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      snprintf(name, sizeof name, "d%d/f%d.txt", i / 100, i);
      std::string rel = name;
      stdfs::create_directories(stdfs::path(root + "/" + rel).parent_path());
      write(rel, std::string(static_cast<size_t>(i % 200) + 1, static_cast<char>('a' + i % 26)));
      cache.paths.push_back(rel);
    }
    for (const auto& rel : cache.paths) cache.entries.push_back(entryOf(rel));
    cache.lz4 = true;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  void write(const std::string& rel, const std::string& content) {
    int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  // The entry a file has now, digest included, through the engine's own stat and hash.
  testing::TestEntry entryOf(const std::string& rel) {
    entry::EntryWorker w(root.c_str(), root.size(), -1);
    entry::Fields f;
    EXPECT_TRUE(w.setPath(reinterpret_cast<const uint8_t*>(rel.data()), rel.size()));
    EXPECT_TRUE(w.stat(&f));
    XXH128_hash_t h = w.hashWhole();
    return {f.inode, f.mtimeNs, f.ctimeNs, f.size, h.low64, h.high64};
  }

  // Stores the cache and runs one open of it to its end.
  // `meanwhile` runs once the jobs are handed to the pool.
  // `callerPaths`: the list the open is asked with, when it is not the stored one.
  template <class Meanwhile>
  void open(CacheOpenWork& work, const CancelFlag* cancel, Meanwhile&& meanwhile,
            const std::vector<std::string>* callerPaths = nullptr) {
    std::vector<uint8_t> file = cache.file();
    std::string cachePath = dir + "/cache.bin";
    int fd = ::open(cachePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
    const std::vector<std::string>& asked = callerPaths != nullptr ? *callerPaths : cache.paths;
    for (const auto& p : asked) list.append(p).push_back('\0');
    cachePathCopy = cachePath;
    work.request.cachePath = cachePathCopy.c_str();
    work.request.list = reinterpret_cast<const uint8_t*>(list.data());
    work.request.listBytes = list.size();
    work.request.requestedCount = static_cast<uint32_t>(asked.size());
    work.request.root = root.c_str();
    work.request.rootLength = root.size();
    work.cancel = cancel != nullptr ? cancel : &noCancel;
    std::atomic<int> finished{0};
    auto done = [](void* owner) {
      static_cast<std::atomic<int>*>(owner)->store(1, std::memory_order_release);
    };
    if (work.start(&pool, done, &finished)) finished.store(1);
    meanwhile();
    ASSERT_TRUE(test::waitFor([&] { return finished.load(std::memory_order_acquire) == 1; }));
  }
  void open(CacheOpenWork& work) {
    open(work, nullptr, [] {});
  }

  std::string dir, root, list, cachePathCopy;
  testing::TestCache cache;
  CancelFlag noCancel;
  WorkerPool pool;
};

TEST_F(CacheOpenJobs, ManyEntriesSomeTouchedAllCurrentAfterTheRampUp) {
  // Every 7th entry is stored with an older mtime: each is stat-changed and hashed again.
  for (size_t i = 0; i < cache.entries.size(); i += 7) cache.entries[i].mtimeNs -= 1000;
  CacheOpenWork work;
  open(work);
  ASSERT_FALSE(work.lockFailed);
  EXPECT_EQ(work.status, CacheStatus::StatRefreshed);
  ImageView v = ImageView::of(work.image.bytes.get());
  ASSERT_EQ(v.count, static_cast<uint32_t>(kFiles));
  for (size_t i = 0; i < v.count; ++i) {
    EntryRef e = v.entry(i);
    const testing::TestEntry& want = entryOf(cache.paths[i]);
    ASSERT_EQ(e.mark(), format::kMarkCurrent) << i;
    EXPECT_EQ(e.mtimeNs(), want.mtimeNs) << i;
    EXPECT_EQ(e.digestLow(), want.digestLow) << i;
    EXPECT_EQ(e.digestHigh(), want.digestHigh) << i;
    // The files were written just now: the ones hashed again are racy.
    EXPECT_EQ(e.ctimeNs(), i % 7 == 0 ? 0 : want.ctimeNs) << i;
  }
  // As many jobs as the entries keep busy, one more on the first change.
  int first = parallelism(0, kFiles, std::min(CacheOpenWork::kMaxJobs, maxPoolThreads()),
                          CacheOpenWork::kEntriesPerJob);
  EXPECT_GE(pool.threadCountHint(), std::min(first + 1, maxPoolThreads()));
}

TEST_F(CacheOpenJobs, OneChangedFileAmongManyIsChanged) {
  cache.entries[kFiles - 5].mtimeNs -= 1;
  cache.entries[kFiles - 5].digestLow ^= 1;  // content differs from what was stored
  CacheOpenWork work;
  open(work);
  EXPECT_EQ(work.status, CacheStatus::Changed);
}

// An open that reports changes, with a list that differs from the stored one: every entry is
// examined by the jobs, and each says what it found.
TEST_F(CacheOpenJobs, ReportingChangesExaminesEveryEntryAndTellsWhatEachFound) {
  // Byte order, as the class lists paths; the entries follow their paths.
  std::vector<size_t> order(cache.paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return cache.paths[a] < cache.paths[b]; });
  testing::TestCache sorted;
  sorted.lz4 = true;
  for (size_t i : order) {
    sorted.paths.push_back(cache.paths[i]);
    sorted.entries.push_back(cache.entries[i]);
  }
  cache = sorted;
  enum Kind { Same, Touched, NewContent, NewSize, Gone, Appeared, StillAbsent };
  auto kindOf = [](size_t i) { return static_cast<Kind>(i % 13 < 7 ? i % 13 : 0); };
  for (size_t i = 0; i < cache.entries.size(); ++i) {
    testing::TestEntry& e = cache.entries[i];
    switch (kindOf(i)) {
      case Touched:
        e.mtimeNs -= 1000;
        break;
      case NewContent:
        e.mtimeNs -= 1000;
        e.digestLow ^= 1;
        break;
      case NewSize:
        e.size += 1;
        break;
      case Gone:
        ::unlink((root + "/" + cache.paths[i]).c_str());
        break;
      case Appeared:
        e = testing::TestEntry{};
        break;
      case StillAbsent:
        ::unlink((root + "/" + cache.paths[i]).c_str());
        e = testing::TestEntry{};
        break;
      case Same:
        break;
    }
  }
  // The caller no longer lists the first path (a file) nor the second (recorded absent), and
  // lists two new ones, one there and one not, at the end of the byte order.
  cache.entries[1] = testing::TestEntry{};
  write("~new", "new");
  std::vector<std::string> callerPaths(cache.paths.begin() + 2, cache.paths.end());
  callerPaths.push_back("~new");
  callerPaths.push_back("~none");

  CacheOpenWork asked;
  asked.request.reportChanges = true;
  open(
      asked, nullptr, [] {}, &callerPaths);
  ASSERT_FALSE(asked.lockFailed);
  EXPECT_EQ(asked.status, CacheStatus::Changed);
  uint8_t* image = asked.image.bytes.get();
  ImageView v = ImageView::of(image);
  ASSERT_EQ(v.count, static_cast<uint32_t>(callerPaths.size()));
  constexpr uint64_t kMarks = format::kMarkMask;
  for (size_t j = 0; j < v.count; ++j) {
    EntryRef e = v.entry(j);
    const uint64_t marks = e.word0() & kMarks;
    const bool zero = e.inode() == 0 && e.mtimeNs() == 0 && e.ctimeNs() == 0 && e.size() == 0;
    if (j + 2 >= v.count) {
      // New to the list: added when there, no change when not.
      EXPECT_EQ(marks, j + 2 == v.count ? format::kMarkModified : format::kMarkCurrent) << j;
      continue;
    }
    switch (kindOf(j + 2)) {
      case Same:
      case Touched:
        EXPECT_EQ(marks, format::kMarkCurrent) << j;
        break;
      case NewContent:
        EXPECT_EQ(marks, format::kMarkCurrent | format::kMarkModified) << j;
        break;
      case NewSize:
        EXPECT_TRUE(marks == format::kMarkStale && !zero) << j;
        break;
      case Gone:
        EXPECT_TRUE(marks == format::kMarkStale && zero) << j;
        break;
      case Appeared:
        EXPECT_EQ(marks, format::kMarkModified) << j;
        break;
      case StillAbsent:
        EXPECT_TRUE(marks == format::kMarkCurrent && zero) << j;
        break;
    }
  }
  // After the image: the stored path that recorded a file and left the list, alone.
  CacheCounts counts = CacheCounts::of(image);
  size_t end = static_cast<size_t>(counts.bodyOffset() + counts.bodySize());
  std::string removed(reinterpret_cast<const char*>(image) + end, asked.image.length - end);
  EXPECT_EQ(removed, cache.paths[0] + std::string(1, '\0'));
}

TEST_F(CacheOpenJobs, ACancelDuringValidationIsNoCacheNeverUnchanged) {
  // Every worker is held, so the validation jobs wait in the queue while the cancel comes.
  struct Hold final : PoolJob {
    test::Gate* gate = nullptr;
    std::atomic<int>* holding = nullptr;
    void run() override {
      holding->fetch_add(1);
      gate->wait();
      holding->fetch_sub(1);  // the last touch of the gate and the counter
    }
  };
  test::Gate gate;
  std::atomic<int> holding{0};
  const int n = maxPoolThreads();
  std::vector<Hold> holds(static_cast<size_t>(n));
  // The holds run on past the test body on the fixture's pool: neither they nor their gate may
  // go before the last of them has returned.
  struct WaitForHolds {
    std::atomic<int>& holding;
    ~WaitForHolds() {
      test::waitFor([&] { return holding.load() == 0; });
    }
  } waitForHolds{holding};
  for (Hold& h : holds) {
    h.gate = &gate;
    h.holding = &holding;
  }
  pool.submitBatch(holds.data(), n, n);
  ASSERT_TRUE(test::waitFor([&] { return holding.load() == n; }));

  CancelFlag cancel;
  CacheOpenWork work;
  open(work, &cancel, [&] {
    cancel.own.store(1);
    gate.release();
  });
  ASSERT_FALSE(work.lockFailed);
  EXPECT_EQ(work.status, CacheStatus::NoCache);
  ImageView v = ImageView::of(work.image.bytes.get());
  EXPECT_EQ(v.entry(0).mark(), format::kMarkPending) << "nobody examined it";
}

// The early stats find each chunk's first path by counting NULs a word at a time: every
// length across word boundaries, bytes that a careless zero-byte test mistakes for NUL (0x80,
// 0x01 and 0xff beside a NUL), and lists with the wrong number of paths.
TEST(ListChunkStarts, FindsTheFirstPathOfEveryChunkAndRefusesOtherCounts) {
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  const uint8_t odd[] = {0x80, 0x01, 0xff, 0x7f, 'a'};
  for (int round = 0; round < 40; ++round) {
    const uint64_t count = 1 + next() % 300;
    std::vector<uint8_t> list;
    std::vector<uint64_t> begins;
    for (uint64_t i = 0; i < count; ++i) {
      begins.push_back(list.size());
      const uint32_t length = 1 + next() % 23;
      for (uint32_t k = 0; k < length; ++k) list.push_back(odd[next() % sizeof odd]);
      list.push_back(0);
    }
    for (uint64_t chunk : {uint64_t{1}, uint64_t{4}, uint64_t{7}, uint64_t{64}}) {
      // Room for a list of count + 1 paths, which is asked for below.
      std::vector<uint64_t> starts(count / chunk + 1, ~uint64_t{0});
      ASSERT_TRUE(listChunkStarts(list.data(), list.size(), count, chunk, starts.data()))
          << "round " << round << ", chunk " << chunk;
      for (size_t k = 0; k * chunk < count; ++k) {
        ASSERT_EQ(starts[k], begins[k * chunk]) << "round " << round << ", chunk " << k;
      }
      EXPECT_FALSE(listChunkStarts(list.data(), list.size(), count + 1, chunk, starts.data()));
      if (count > 1) {
        EXPECT_FALSE(listChunkStarts(list.data(), list.size(), count - 1, chunk, starts.data()));
      }
      EXPECT_FALSE(listChunkStarts(list.data(), list.size() - 1, count, chunk, starts.data()))
          << "a list that does not end with a NUL";
    }
  }
}

}  // namespace
}  // namespace tarvik
