// Lock files and the state buffer's path and stat-hash rules, where JavaScript cannot look:
// the back-off between attempts, and the lock that must end up on the file the path names.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/lock.h"
#include "cache/state.h"
#include "hash/xxh3.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every non-blocking flock attempt of the process, with its time and descriptor, while a test
// records them. The add-on's calls bind to this definition, which forwards to the C library's.
struct Attempt {
  int fd;
  Clock::time_point at;
};
std::mutex attemptsMutex;
std::vector<Attempt> attempts;
std::atomic<bool> recording{false};

std::vector<Attempt> attemptsOn(int fd) {
  std::lock_guard<std::mutex> lock(attemptsMutex);
  std::vector<Attempt> out;
  for (const Attempt& a : attempts) {
    if (fd < 0 || a.fd == fd) out.push_back(a);
  }
  return out;
}

void startRecording() {
  std::lock_guard<std::mutex> lock(attemptsMutex);
  attempts.clear();
  recording = true;
}

}  // namespace

extern "C" int flock(int fd, int op) {
  using Real = int (*)(int, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
  if (recording.load() && (op & LOCK_NB) != 0 && (op & LOCK_UN) == 0) {
    std::lock_guard<std::mutex> lock(attemptsMutex);
    attempts.push_back({fd, Clock::now()});
  }
  return real(fd, op);
}

namespace tarvik {
namespace {

namespace stdfs = std::filesystem;

// A buffer of exactly `length` bytes on the heap, so that a read past it is an ASan report.
std::unique_ptr<uint8_t[]> stateOf(size_t length, const std::string& tail) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[length]);
  std::memset(b.get(), 0x5a, length);
  std::memcpy(b.get() + state::kCachePath, tail.data(), std::min(tail.size(), length - 96));
  return b;
}

TEST(CachePath, TerminatorWithinTheBufferAndWithin4095Bytes) {
  const std::string longest(4095, 'p');
  struct Case {
    size_t length;
    std::string tail;  // bytes from offset 96; the rest of the buffer is 0x5a
    std::string path;
  } cases[] = {
      {96, "", ""},                    // no byte for a path at all
      {97, std::string(1, '\0'), ""},  // the empty path
      {110, std::string("a/b.cache\0zz", 12), "a/b.cache"},
      {100, "abcd", ""},  // last byte is not a NUL
      {96 + 4096, longest + std::string(1, '\0'), longest},
      {96 + 4097, longest + "q" + std::string(1, '\0'), ""},  // 4096 bytes before the NUL
      {96 + 5000, std::string(5000, 'r'), ""},
  };
  for (const Case& c : cases) {
    auto b = stateOf(c.length, c.tail);
    EXPECT_EQ(std::string(cachePathOf(b.get(), c.length)), c.path) << "length " << c.length;
  }
}

TEST(StatHash, FieldsInOrderWithTheInodeMarksCleared) {
  struct stat st {};
  st.st_ino = (uint64_t{7} << 61) | 12345;
  st.st_ctim = {3, 4};
  st.st_mtim = {5, 6};
  st.st_size = 789;
  uint64_t words[4] = {12345, 3000000004ull, 5000000006ull, 789};  // ctime before mtime
  XXH128_hash_t want = XXH3_128bits(words, sizeof words);
  StatHash got = statHashOf(st);
  EXPECT_EQ(got.low, want.low64);
  EXPECT_EQ(got.high, want.high64);
}

TEST(StatHash, RememberedComparesTheRawWords) {
  constexpr uint64_t kMinusZero = uint64_t{1} << 63;
  constexpr uint64_t kNaN = 0x7ff8000000000001ull;
  struct Case {
    uint64_t storedLow, storedHigh;
    StatHash current;
    bool remembered;
  } cases[] = {
      {0, 0, {1, 2}, false},
      {kMinusZero, kMinusZero, {1, 2}, false},
      {0, kMinusZero, {1, 2}, false},
      {1, 2, {1, 2}, true},
      {kNaN, 0xfff0000000000001ull, {kNaN, 0xfff0000000000001ull}, true},  // NaN patterns
      {kNaN, 2, {kNaN, 3}, false},
      {0, 5, {0, 5}, true},  // one zero word is a hash like any other
      {kMinusZero, 5, {0, 5}, false},
  };
  for (const Case& c : cases) {
    uint8_t b[96] = {};
    storeU64(b + state::kStatHashLow, c.storedLow);
    storeU64(b + state::kStatHashHigh, c.storedHigh);
    EXPECT_EQ(statHashRemembered(b, c.current), c.remembered)
        << std::hex << c.storedLow << " " << c.storedHigh;
  }
}

void ignoreSignal(int) {}

TEST(SleepMs, SleepsInFullThroughSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &ignoreSignal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> done{false};
  pthread_t sleeper = pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  auto start = Clock::now();
  sleepMs(60);
  auto slept = Clock::now() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(60));
}

class LockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tarvik::tempDir("lock");
    ASSERT_FALSE(dir.empty());
    path = dir + "/c.cache";
  }
  void TearDown() override {
    recording = false;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  // Another open file description holding a lock on `p`, as another process would.
  static UniqueFd holder(const std::string& p, int op) {
    UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), op | LOCK_NB), 0);
    return fd;
  }
  static ino_t inodeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  static ino_t inodeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Waits until the calling test's waiter has made `n` attempts since recording started.
  static bool attemptsReach(size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (attemptsOn(-1).size() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string dir;
  std::string path;
};

TEST_F(LockFiles, WaitsDoubleFromOneMillisecondUpTo25) {
  UniqueFd held = holder(path, LOCK_EX);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  startRecording();
  auto start = Clock::now();
  EXPECT_EQ(flockWait(fd.get(), LockKind::Exclusive, 150, nullptr), -1);
  auto end = Clock::now();
  recording = false;
  EXPECT_GE(end - start, std::chrono::milliseconds(150));

  std::vector<Attempt> seen = attemptsOn(fd.get());
  ASSERT_GE(seen.size(), 3u);
  // The sleep before attempt i+1 is min(2^i, 25) ms, except the last, which is cut short to
  // end at the deadline. A sleep is never shorter than asked.
  for (size_t i = 0; i + 2 < seen.size(); ++i) {
    auto wanted =
        std::chrono::milliseconds(std::min<int64_t>(int64_t{1} << std::min<size_t>(i, 5), 25));
    EXPECT_GE(seen[i + 1].at - seen[i].at, wanted) << "sleep " << i;
  }
  // Never more attempts than a schedule without any overshoot allows: 1+2+4+8+16+25*4 < 150.
  EXPECT_LE(seen.size(), 11u);
}

TEST_F(LockFiles, ACancelledWaitMakesNoAttemptAndACancelEndsAWait) {
  UniqueFd held = holder(path, LOCK_EX);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  CancelFlag flag;
  flag.own.store(1);
  startRecording();
  EXPECT_EQ(flockWait(fd.get(), LockKind::Exclusive, 10000, &flag), -1);
  EXPECT_TRUE(attemptsOn(-1).empty());

  // The caller's byte, set while the wait sleeps; and the own byte, likewise.
  for (bool external : {true, false}) {
    volatile uint8_t byte = 0;
    CancelFlag waiting;
    waiting.external = &byte;
    startRecording();
    std::thread canceller([&] {
      attemptsReach(3);
      if (external) {
        __atomic_store_n(&byte, 1, __ATOMIC_RELAXED);  // as JavaScript's store, seen at a poll
      } else {
        waiting.own.store(1);
      }
    });
    auto start = Clock::now();
    LockHandle lock = lockExclusive(path.c_str(), -1, &waiting);
    canceller.join();
    EXPECT_FALSE(lock.held());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the wait ignored its cancel";
  }
}

TEST_F(LockFiles, TimeoutZeroIsOneAttemptWithoutTheCancelFlag) {
  UniqueFd held = holder(path, LOCK_EX);
  CancelFlag flag;
  flag.own.store(1);
  startRecording();
  EXPECT_FALSE(lockExclusive(path.c_str(), 0, nullptr).held());
  EXPECT_EQ(attemptsOn(-1).size(), 1u);
  held.reset();
  // A free lock is taken with timeout 0 even though the flag is set: it is not asked.
  EXPECT_TRUE(lockExclusive(path.c_str(), 0, &flag).held());
}

TEST_F(LockFiles, PathsThatNameNoFileAreNeverLockedOrCreated) {
  std::string tooLong = dir + "/" + std::string(4096, 'x');
  for (const std::string& p : {std::string(), tooLong}) {
    EXPECT_FALSE(lockExclusive(p.c_str(), 0, nullptr).held());
    EXPECT_TRUE(waitUnlocked(p.c_str(), 0, nullptr));
    EXPECT_FALSE(probeLocked(p.c_str()));
  }
  EXPECT_TRUE(stdfs::is_empty(dir));
}

// The holder unlinks the cache file, renames it away, or has a new file renamed over it, and
// then lets go, while another caller waits for its lock.
enum class Replace { Unlink, RenameAway, RenameOver };

void replaceFile(Replace how, const std::string& path, const std::string& dir) {
  switch (how) {
    case Replace::Unlink:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      break;
    case Replace::RenameAway:
      ASSERT_EQ(::rename(path.c_str(), (dir + "/old").c_str()), 0);
      break;
    case Replace::RenameOver: {
      UniqueFd fresh(::open((dir + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      ASSERT_EQ(::write(fresh.get(), "x", 1), 1);
      ASSERT_EQ(::rename((dir + "/new").c_str(), path.c_str()), 0);
      break;
    }
  }
}

TEST_F(LockFiles, ALockWonOnAFileThePathNoLongerNamesIsTakenAgain) {
  for (Replace how : {Replace::Unlink, Replace::RenameAway, Replace::RenameOver}) {
    SCOPED_TRACE(static_cast<int>(how));
    UniqueFd held = holder(path, LOCK_EX);
    startRecording();
    LockHandle won;
    std::thread waiter([&] { won = lockExclusive(path.c_str(), 20000, nullptr); });
    ASSERT_TRUE(attemptsReach(2));
    replaceFile(how, path, dir);
    held.reset();
    waiter.join();
    recording = false;

    ASSERT_TRUE(won.held());
    EXPECT_EQ(inodeOf(won.fd()), inodeOf(path)) << "locked a file the path does not name";
    EXPECT_TRUE(probeLocked(path.c_str()));
    EXPECT_FALSE(lockExclusive(path.c_str(), 0, nullptr).held());
    won.reset();
    EXPECT_TRUE(lockExclusive(path.c_str(), 0, nullptr).held());
    ::unlink((dir + "/old").c_str());
  }
}

TEST_F(LockFiles, AWaitThatEndsOnAReplacedFileWaitsForTheNewOne) {
  UniqueFd oldHolder = holder(path, LOCK_EX);
  const ino_t oldInode = inodeOf(path);
  startRecording();
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = waitUnlocked(path.c_str(), 20000, nullptr) ? 1 : 0; });
  ASSERT_TRUE(attemptsReach(2));
  // A new cache file takes the path and is locked by somebody else before the old holder goes.
  replaceFile(Replace::RenameOver, path, dir);
  UniqueFd newHolder = holder(path, LOCK_EX);
  ASSERT_NE(inodeOf(path), oldInode);
  const size_t before = attemptsOn(-1).size();
  oldHolder.reset();
  // The waiter has to come back to the path and go on waiting, now for the new file's lock:
  // attempts keep coming while the result stays open.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (result.load() == -1 && attemptsOn(-1).size() < before + 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(result.load(), -1) << "the wait ended while the file the path names is locked";
  newHolder.reset();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

// While a caller waits, the holder puts a symbolic link to another file in the cache file's
// place and lets go: the waiter must not take the link's target for the cache file.
TEST_F(LockFiles, ALinkPutInTheFilesPlaceDuringAWaitIsRefused) {
  const std::string victim = dir + "/victim";
  {
    UniqueFd v(::open(victim.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(v.get(), "keep", 4), 4);
  }
  UniqueFd oldHolder = holder(path, LOCK_EX);
  startRecording();
  std::atomic<int> result{-1};
  std::atomic<int> error{0};
  std::thread waiter([&] {
    result = lockExclusive(path.c_str(), 20000, nullptr).held() ? 1 : 0;
    error = errno;
  });
  ASSERT_TRUE(attemptsReach(2));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  oldHolder.reset();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(error.load(), ELOOP);
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

}  // namespace
}  // namespace tarvik
