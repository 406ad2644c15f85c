// The two cache writes driven on a real pool, many entries at once: the refresh jobs share one
// image, and the store runs on whichever job finishes last (run under TSan in CI).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/entry_engine.h"
#include "cache/folders.h"
#include "cache/format.h"
#include "cache/lock.h"
#include "cache/relist.h"
#include "cache/write.h"
#include "hash/hash.h"
#include "pool_test.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

using format::kMarkCurrent;
using format::kMarkModified;
using format::kMarkPending;
using format::kMarkStale;

class CacheWriteJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tarvik::tempDir("cache-write");
    ASSERT_FALSE(dir_.empty());
    for (int i = 0; i < kFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", i);
      names_.push_back(name);
      // Every 50th file is larger than one chunk, so it streams.
      writeFile(name,
                std::string(i % 50 == 0 ? 200000 : 20 + i % 7, static_cast<char>('a' + i % 26)));
      list_.insert(list_.end(), name, name + std::strlen(name) + 1);
    }
    cachePath_ = dir_ + "/cache.bin";
  }
  void TearDown() override {
    for (const std::string& n : names_) ::unlink((dir_ + "/" + n).c_str());
    ::unlink(cachePath_.c_str());
    ::rmdir(dir_.c_str());
  }

  void writeFile(const std::string& name, const std::string& content) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  XXH128_hash_t digestOf(const std::string& name) {
    std::vector<uint8_t> chunk(filehash::kChunkSize);
    XXH128_hash_t h;
    filehash::hashFile((dir_ + "/" + name).c_str(), chunk.data(), &h);
    return h;
  }

  CacheImage readBack() {
    LockHandle lock = lockExclusive(cachePath_.c_str(), 0, nullptr);
    EXPECT_GE(lock.fd(), 0);
    CacheFileRead r;
    readCacheFile(lock.fd(), &r);
    EXPECT_TRUE(r.image);
    return std::move(r.image);
  }

  // A moment for a write's beganNs at which every file written so far is settled: a few
  // ticks of the clock that stamps them have passed.
  static int64_t afterTheFiles() {
    usleep(20000);
    return fileClockNs();
  }

  // Runs a write's work to its end on `pool`, as the binding does.
  template <class Work>
  void run(Work& work, WorkerPool& pool, CancelFlag& cancel) {
    std::atomic<int> finished{0};
    work.cancel = &cancel;
    work.pool = &pool;
    work.owner = &finished;
    work.done = [](void* flag) {
      static_cast<std::atomic<int>*>(flag)->store(1, std::memory_order_release);
    };
    if (work.start()) finished.store(1, std::memory_order_release);
    ASSERT_TRUE(test::waitFor([&] { return finished.load(std::memory_order_acquire) == 1; }));
  }

  static constexpr int kFiles = 700;
  std::string dir_;
  std::string cachePath_;
  std::vector<std::string> names_;
  std::vector<uint8_t> list_;
};

TEST_F(CacheWriteJobs, WriteNewThenARefreshOfEveryMark) {
  WorkerPool pool;
  CancelFlag cancel;
  CacheWriteNewWork fresh;
  fresh.fileList = list_.data();
  fresh.fileListLength = list_.size();
  fresh.fileCount = kFiles;
  fresh.cachePath = cachePath_.c_str();
  fresh.root = dir_;
  fresh.beganNs = afterTheFiles();
  run(fresh, pool, cancel);
  ASSERT_TRUE(fresh.written);

  CacheImage stored = readBack();
  ImageView view = ImageView::of(stored.bytes.get());
  ASSERT_EQ(view.count, static_cast<uint32_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(entry::sameDigest(view.entry(i), digestOf(names_[i]))) << names_[i];
    EXPECT_EQ(view.entry(i).mark(), 0u);
  }

  // Each entry gets one of the four marks; every third file then changes its content. A
  // Stale entry holds the stat fields an open saw, which are those after the change.
  for (int i = 0; i < kFiles; ++i) {
    static constexpr uint64_t kMarks[] = {0, kMarkPending, kMarkCurrent, kMarkStale};
    EntryRef e = view.entry(i);
    if (i % 3 == 0) writeFile(names_[i], "changed " + std::to_string(i));
    if (i % 4 == 3) {
      struct stat st;
      ASSERT_EQ(::stat((dir_ + "/" + names_[i]).c_str(), &st), 0);
      entry::storeFields(e, entry::fieldsOf(st));
    }
    e.setWord0(e.inode() | kMarks[i % 4]);
  }
  CacheWriteWork write;
  write.image = stored.bytes.get();
  write.imageLength = stored.length;
  write.root = dir_;
  write.refreshOnly = true;
  write.beganNs = afterTheFiles();
  run(write, pool, cancel);
  struct timespec ranUntil;
  clock_gettime(CLOCK_REALTIME, &ranUntil);

  for (int i = 0; i < kFiles; ++i) {
    EntryRef e = view.entry(i);
    bool changed = i % 3 == 0;
    switch (i % 4) {
      case 0:  // new: hashed again, always Modified
        EXPECT_TRUE(entry::sameDigest(e, digestOf(names_[i]))) << i;
        EXPECT_EQ(e.word0() & ~format::kInodeMask, kMarkModified) << i;
        break;
      case 1:  // Pending: hashed again only because the rewrite changed the stat
        EXPECT_TRUE(entry::sameDigest(e, digestOf(names_[i]))) << i;
        EXPECT_EQ(e.word0() & ~format::kInodeMask, changed ? kMarkModified : 0) << i;
        break;
      case 2:  // Current: untouched, even where the file changed
        EXPECT_EQ(e.mark(), kMarkCurrent) << i;
        if (changed) {
          EXPECT_FALSE(entry::sameDigest(e, digestOf(names_[i]))) << i;
        }
        break;
      case 3:  // Stale: content hashed again, marks kept
        EXPECT_TRUE(entry::sameDigest(e, digestOf(names_[i]))) << i;
        EXPECT_EQ(e.word0() & ~format::kInodeMask, kMarkStale | (changed ? kMarkModified : 0)) << i;
        break;
    }
    // Written less than 2 s before the refresh hashed them (on a slow run, not all of them
    // are): too recent to vouch for their content.
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/" + names_[i]).c_str(), &st), 0);
    bool recent =
        st.st_ctim.tv_sec > ranUntil.tv_sec - 2 ||
        (st.st_ctim.tv_sec == ranUntil.tv_sec - 2 && st.st_ctim.tv_nsec >= ranUntil.tv_nsec);
    if (i % 4 != 2 && (changed || i % 4 == 0) && recent) {
      EXPECT_EQ(e.ctimeNs(), 0u) << i;
    }
  }
}

TEST_F(CacheWriteJobs, ACancelDuringTheRefreshStoresNothingAndReleasesTheLock) {
  WorkerPool pool;
  CancelFlag cancel;
  CacheImage image = buildFreshImage(list_.data(), list_.size(), kFiles, 0, 0, 0, 0);
  ASSERT_TRUE(image);
  CacheWriteWork write;
  write.image = image.bytes.get();
  write.imageLength = image.length;
  write.root = dir_;
  write.lock = lockExclusive(cachePath_.c_str(), 0, nullptr);
  ASSERT_GE(write.lock.fd(), 0);
  // One entry is Stale: a job hashes its file again, and opening it waits, by a permission
  // watch, until the cancel has come.
  EntryRef stale = ImageView::of(image.bytes.get()).entry(kFiles / 2);
  stale.setWord0(kMarkStale);
  storeU64(stale.bytes() + format::kEntrySize64, 1);
  std::string held = dir_ + "/" + names_[kFiles / 2];
  UniqueFd watch(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
  if (!watch) GTEST_SKIP() << "no fanotify permission events here (CAP_SYS_ADMIN needed)";
  ASSERT_EQ(fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, held.c_str()), 0);
  std::thread canceller([&] {
    fanotify_event_metadata event;
    ASSERT_EQ(::read(watch.get(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
    cancel.own.store(1, std::memory_order_relaxed);
    fanotify_response allow{event.fd, FAN_ALLOW};
    ASSERT_EQ(::write(watch.get(), &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
    ::close(event.fd);
  });
  run(write, pool, cancel);
  canceller.join();
  watch.reset();
  EXPECT_FALSE(write.written);
  EXPECT_LT(write.lock.fd(), 0);
  struct stat st;
  ASSERT_EQ(::stat(cachePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Many jobs judge their entries against one folder record at once; only the entries under the
// folder swapped after the record was taken are stored unvouched.
TEST(FolderRecordWrite, OnlyTheSwappedFolderIsUnvouched) {
  char tmpl[] = "/tmp/tarvik-folders-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto put = [](const std::string& file, const std::string& content) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  constexpr int kFolders = 8;
  constexpr int kPerFolder = 100;
  std::vector<uint8_t> list;
  // "sub3.old" holds the same names, older than the build, with other content.
  for (const char* extra : {"", ".old"}) {
    for (int d = 0; d < kFolders; ++d) {
      if (*extra != 0 && d != 3) continue;
      std::string folder = "sub" + std::to_string(d) + extra;
      ASSERT_EQ(::mkdir((dir + "/" + folder).c_str(), 0755), 0);
      for (int i = 0; i < kPerFolder; ++i) {
        std::string name = "sub" + std::to_string(d) + "/f" + std::to_string(100 + i);
        put(dir + "/" + folder + name.substr(4), std::string(extra) + name);
        if (*extra == 0) list.insert(list.end(), name.c_str(), name.c_str() + name.size() + 1);
      }
    }
  }
  const uint32_t count = kFolders * kPerFolder;
  usleep(20000);
  const int64_t began = fileClockNs();

  FolderRecordBuilder builder;
  ASSERT_TRUE(builder.addList(list.data(), list.size()));
  FolderRecord* record = builder.finish(dir.c_str(), dir.size(), -1);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(::rename((dir + "/sub3").c_str(), (dir + "/sub3.prev").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/sub3.old").c_str(), (dir + "/sub3").c_str()), 0);

  const std::string cachePath = dir + "/cache.bin";
  CacheImage image = buildFreshImage(list.data(), list.size(), count, 0, 0, 0, 0);
  ASSERT_TRUE(image);
  WorkerPool pool;
  CancelFlag cancel;
  CacheWriteWork write;
  write.image = image.bytes.get();
  write.imageLength = image.length;
  write.root = dir;
  write.beganNs = began;
  write.lock = lockExclusive(cachePath.c_str(), 0, nullptr);
  ASSERT_GE(write.lock.fd(), 0);
  write.lock.setFolders(record);
  std::atomic<int> finished{0};
  write.cancel = &cancel;
  write.pool = &pool;
  write.owner = &finished;
  write.done = [](void* flag) {
    static_cast<std::atomic<int>*>(flag)->store(1, std::memory_order_release);
  };
  if (write.start()) finished.store(1, std::memory_order_release);
  ASSERT_TRUE(test::waitFor([&] { return finished.load(std::memory_order_acquire) == 1; }));
  ASSERT_TRUE(write.written);
  EXPECT_LT(write.lock.fd(), 0);
  EXPECT_EQ(write.lock.folders(), nullptr) << "freed with the lock";

  LockHandle reader = lockExclusive(cachePath.c_str(), 0, nullptr);
  CacheFileRead r;
  readCacheFile(reader.fd(), &r);
  ASSERT_TRUE(r.image);
  ImageView view = ImageView::of(r.image.bytes.get());
  ASSERT_EQ(view.count, count);
  for (uint32_t i = 0; i < count; ++i) {
    bool swapped = i / kPerFolder == 3;
    EXPECT_EQ(isUnvouched(view.entry(i)), swapped) << i;
  }
  reader.reset();
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
// The moment a build began, x.5 s, against stamps of every granularity a file system keeps.
TEST(StampMayFollow, JudgesEachStampByTheGranularityItShows) {
  constexpr int64_t kMoment = 1'700'000'000'500'000'000;
  struct Case {
    uint64_t stamp;
    bool follows;
    const char* what;
  };
  static constexpr Case kCases[] = {
      {1'700'000'000'500'000'000, true, "nanoseconds, the moment itself"},
      {1'700'000'000'500'000'123, true, "nanoseconds, after it"},
      {1'700'000'000'499'999'997, false, "nanoseconds, three before"},
      {1'700'000'000'000'000'000, true, "whole seconds, the moment's second"},
      {1'699'999'999'000'000'000, true, "whole seconds, the second before (FAT's two)"},
      {1'699'999'998'000'000'000, false, "whole seconds, two before"},
      {1'700'000'000'490'000'000, true, "10 ms, the tick before"},
      {1'700'000'000'470'000'000, false, "10 ms, three ticks before"},
      {1'900'000'000'000'000'123, true, "a time in the future"},
      {0, false, "the epoch"},
      {~uint64_t{0} - 5, false, "before 1970"},
  };
  for (const Case& c : kCases) EXPECT_EQ(stampMayFollow(c.stamp, kMoment), c.follows) << c.what;
}

// Each old entry of a path on both lists arrives with the mark the refresh must see: what the
// open confirmed stays confirmed, a resized file (new fields, old digest) is hashed again, and
// nothing else is trusted without a stat. Both payloads and the caller's header come along.
TEST(RelistImage, CarriesMarksForTheRefreshAndEveryPayload) {
  const std::string oldList("current\0gone\0none\0pending\0resized\0vanished\0", 43);
  CacheImage old = buildFreshImage(reinterpret_cast<const uint8_t*>(oldList.data()), oldList.size(),
                                   6, 1, 3, 2, 5);
  ASSERT_TRUE(old);
  uint8_t* h = old.bytes.get();
  std::memcpy(h + format::kUserHeader, "mine", 4);
  storeU32(h + format::kVersion, 7);
  ImageView from = ImageView::of(h);
  // Payloads: uncompressed ends {2, 5} and "abcde"; compressed end {3} and "xyz".
  storeU32(h + 80, 2);
  storeU32(h + 84, 5);
  std::memcpy(h + 88, "abcde", 5);
  storeU32(from.entries + format::kEntrySize * 6, 3);
  std::memcpy(const_cast<uint8_t*>(from.pathData) + from.pathBytes, "xyz", 3);
  const uint64_t marks[6] = {kMarkCurrent, kMarkCurrent, 0, kMarkPending | kMarkModified,
                             kMarkStale,   kMarkStale};
  for (uint32_t i = 0; i < 6; ++i) {
    EntryRef e = from.entry(i);
    if (i != 5) entry::storeFields(e, {100 + i, 200 + i, 300 + i, 400 + i});  // vanished: none
    e.setDigest(500 + i, 600 + i);
    e.addMarks(marks[i]);
  }

  const std::string newList("added\0current\0none\0pending\0resized\0vanished\0", 44);
  CacheImage fresh = relistImage(h, reinterpret_cast<const uint8_t*>(newList.data()),
                                 newList.size(), 6, EntryCarry::ForRefresh);
  ASSERT_TRUE(fresh);
  uint8_t* n = fresh.bytes.get();
  ImageView to = ImageView::of(n);
  EXPECT_EQ(std::memcmp(n + format::kUserHeader, "mine", 4), 0);
  EXPECT_EQ(loadU32(n + format::kVersion), 7u);
  EXPECT_EQ(std::memcmp(n + 80, h + 80, 13), 0);
  EXPECT_EQ(loadU32(to.entries + format::kEntrySize * 6), 3u);
  EXPECT_EQ(std::memcmp(to.pathData + to.pathBytes, "xyz", 3), 0);

  struct Want {
    uint64_t mark;
    uint32_t from;  // the old entry it carries, or 6 for none
  };
  static constexpr Want kWant[6] = {
      {0, 6},             // added: new
      {kMarkCurrent, 0},  // current: as the open confirmed it
      {kMarkPending, 2},  // none (as stored): to be compared with the file system
      {kMarkPending, 3},  // pending: still to be compared, Modified dropped
      {kMarkStale, 4},    // resized: its digest is still to be computed
      {kMarkPending, 5},  // vanished: no fields to hash by, so looked for again
  };
  for (uint32_t j = 0; j < 6; ++j) {
    EntryRef e = to.entry(j);
    EXPECT_EQ(e.word0() & ~format::kInodeMask, kWant[j].mark) << j;
    if (kWant[j].from == 6) {
      EXPECT_EQ(e.inode() | e.digestLow(), 0u) << j;
    } else {
      EntryRef was = from.entry(kWant[j].from);
      EXPECT_EQ(e.inode(), was.inode()) << j;
      EXPECT_EQ(e.size(), was.size()) << j;
      EXPECT_EQ(e.digestLow(), was.digestLow()) << j;
    }
  }
  EXPECT_FALSE(relistImage(h, reinterpret_cast<const uint8_t*>(newList.data()), newList.size(), 0,
                           EntryCarry::ForRefresh));
}

}  // namespace tarvik
