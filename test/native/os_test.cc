// The platform layer's own promises, where the rest of the suite would only notice a break
// through a rare race: the clock against real file stamps, the semaphore's timeout, and the
// path and file calls project discovery and LZ4 output build on.
#include "os/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fs/fd.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir("os");
    ASSERT_FALSE(dir_.empty());
    // The kernel's own name of the folder ($TMPDIR may pass through a link).
    char* real = ::realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    dir_ = real;
    std::free(real);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir_;
};

uint64_t ns(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The cache trusts a stamp older than the call's start: a clock read finer than the stamps
// (the fine realtime clock on Linux) would see a file changed just after the reading as older.
TEST_F(OsTest, FilesChangedAfterTheReadingAreStampedAtOrAfterIt) {
  const std::string path = dir_ + "/f";
  for (int i = 0; i < 2000; i++) {
    const int64_t before = os::fileClockNs();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_GE(ns(os::mtimeOf(st)), static_cast<uint64_t>(before)) << "round " << i;
    ASSERT_GE(ns(os::ctimeOf(st)), static_cast<uint64_t>(before)) << "round " << i;
  }
}

TEST(OsSemaphore, WaitsOutItsTimeoutAndWakesOnPostsCountedBeforeOrDuring) {
  os::Semaphore sem;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.waitFor(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

  // Posts made before the waits are counted, one wait each.
  sem.post();
  sem.post();
  EXPECT_TRUE(sem.waitFor(0));
  EXPECT_TRUE(sem.waitFor(0));
  EXPECT_FALSE(sem.waitFor(0));

  // A post during a long wait ends it.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.post();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sem.waitFor(60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  poster.join();
}

TEST(OsCond, MonotonicDeadlinesInThePastAndNearFuture) {
  pthread_cond_t cond;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  os::initMonotonicCond(&cond);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&mutex);
  EXPECT_EQ(os::waitMonotonicUntil(&cond, &mutex, now), ETIMEDOUT);
  struct timespec soon = now;
  soon.tv_nsec += 20000000;
  if (soon.tv_nsec >= 1000000000) soon.tv_sec += 1, soon.tv_nsec -= 1000000000;
  int rc;
  do rc = os::waitMonotonicUntil(&cond, &mutex, soon);
  while (rc == 0);  // a spurious wake-up waits again
  EXPECT_EQ(rc, ETIMEDOUT);
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(ns(after), ns(soon));
  pthread_mutex_unlock(&mutex);
  pthread_cond_destroy(&cond);
}

TEST(OsLastByte, FindsTheLastMatchWithinTheLengthOnly) {
  struct Case {
    const char* text;
    size_t n;
    long want;  // index, or -1
  };
  const Case cases[] = {
      {"", 0, -1}, {"/", 1, 0}, {"a/b/c", 5, 3}, {"a/b/c", 3, 1}, {"abc/", 3, -1}, {"//x", 3, 1},
  };
  for (const Case& c : cases) {
    const void* hit = os::lastByte(c.text, '/', c.n);
    long got = hit == nullptr ? -1 : static_cast<const char*>(hit) - c.text;
    EXPECT_EQ(got, c.want) << '"' << c.text << "\" n=" << c.n;
  }
}

// Discovery takes a path as canonical when the directory opens with no link on the way; a
// link anywhere on the path must make that open fail (the path is then resolved in full).
TEST_F(OsTest, NoLinkOpenAndDescriptorNamesAgreeWithRealpath) {
  ASSERT_EQ(::mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/real/inner").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (dir_ + "/link").c_str()), 0);

  UniqueFd plain(os::openDirectoryNoLinks((dir_ + "/real/inner").c_str()));
  if (!plain && errno == ENOSYS) GTEST_SKIP() << "no link-refusing open on this system";
  EXPECT_TRUE(plain);
  for (const char* through : {"/link/inner", "/link"}) {
    UniqueFd linked(os::openDirectoryNoLinks((dir_ + through).c_str()));
    EXPECT_FALSE(linked) << through;
  }

  // The name the kernel gives a descriptor opened through the link is the real one.
  UniqueFd named(os::openToName((dir_ + "/link/inner").c_str()));
  ASSERT_TRUE(named);
  char out[4096];
  size_t n = os::pathOfFd(named.get(), out, sizeof out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(out, n), dir_ + "/real/inner");
  EXPECT_EQ(std::strlen(out), n);
  // A name that does not fit is refused, never cut.
  EXPECT_EQ(os::pathOfFd(named.get(), out, n), 0u);
}

TEST_F(OsTest, AnUnnamedFileGetsItsNameWithItsContents) {
  int fd = os::openUnnamedIn(dir_.c_str(), 0644);
  if (fd < 0) GTEST_SKIP() << "no unnamed files here (errno " << errno << ")";
  UniqueFd owned(fd);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  const std::string path = dir_ + "/named";
  ASSERT_EQ(os::nameUnnamed(fd, path.c_str()), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // The name must not exist yet: an existing file is never replaced here.
  EXPECT_NE(os::nameUnnamed(fd, path.c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
}

TEST(OsErrnoName, NamesTheCodesNodeNames) {
  EXPECT_STREQ(os::errnoName(ENOENT), "ENOENT");
  EXPECT_STREQ(os::errnoName(EACCES), "EACCES");
  EXPECT_STREQ(os::errnoName(ENOSPC), "ENOSPC");
  EXPECT_EQ(os::errnoName(-1), nullptr);
}

}  // namespace
}  // namespace tarvik
