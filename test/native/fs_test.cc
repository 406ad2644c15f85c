#include "fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace tarvik {
namespace {

namespace stdfs = std::filesystem;

// A fresh directory per test, removed with everything in it afterwards.
class OpenOrCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tarvik::tempDir("fs");
    ASSERT_FALSE(dir.empty());
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::string at(const std::string& rel) const { return dir + "/" + rel; }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  std::string dir;
  mode_t oldMask = 0;
};

TEST_F(OpenOrCreate, CreatesMissingParentsThenAnEmptyFile) {
  UniqueFd fd = openOrCreate(at("dir/sub/cache.bin").c_str());
  ASSERT_TRUE(fd);
  EXPECT_EQ(modeOf(at("dir")), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(at("dir/sub")), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(at("dir/sub/cache.bin")), S_IFREG | 0644u);
  EXPECT_EQ(stdfs::file_size(at("dir/sub/cache.bin")), 0u);
  // Opened read-write and close-on-exec.
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(OpenOrCreate, KeepsTheContentsOfAnExistingFile) {
  int raw = ::open(at("f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::write(raw, "abc", 3), 3);
  ::close(raw);
  UniqueFd fd = openOrCreate(at("f").c_str());
  ASSERT_TRUE(fd);
  char buf[4] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(OpenOrCreate, FailuresThatCreatingDirectoriesCannotFix) {
  ASSERT_EQ(::close(::open(at("file").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(mkdir(at("isdir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"", "empty path"},
      {at("file/sub/x"), "a parent is a regular file (ENOTDIR, not retried)"},
      {at("isdir"), "a directory cannot be opened read-write"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(openOrCreate(c.path.c_str())) << c.why;
  }
  EXPECT_FALSE(stdfs::exists(at("file/sub")));
}

// A dangling symlink makes the create fail with ENOENT although the link's own directory
// exists; with no usable directory part in the path itself, nothing may be created.
TEST_F(OpenOrCreate, PathWithoutDirectoryPartIsNotRetried) {
  const std::string target = at("missing/x");
  // Relative path without any slash, resolved against the current directory.
  ASSERT_EQ(symlink(target.c_str(), at("link").c_str()), 0);
  stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(dir);
  EXPECT_FALSE(openOrCreate("link"));
  stdfs::current_path(cwd);
  EXPECT_FALSE(stdfs::exists(at("missing")));

  // Absolute path whose only slash is its first byte: needs a link in the root directory.
  const std::string rootLink = "/tarvik-fs-test-" + std::to_string(getpid());
  if (symlink(target.c_str(), rootLink.c_str()) != 0) {
    GTEST_SKIP() << "cannot create a link in / (needs root)";
  }
  UniqueFd fd = openOrCreate(rootLink.c_str());
  unlink(rootLink.c_str());
  EXPECT_FALSE(fd);
  EXPECT_FALSE(stdfs::exists(at("missing")));
}

// The directory part is copied into a 4096-byte buffer: 4095 bytes fit, 4096 do not.
TEST_F(OpenOrCreate, DirectoryPartLengthLimit) {
  auto longDir = [&](size_t length) {
    std::string p = at("d");
    while (p.size() < length) {
      p.push_back('/');
      p.append(std::min<size_t>(200, length - p.size()), 'a');
    }
    return p;
  };
  const std::string tooLong = longDir(4096);
  ASSERT_EQ(tooLong.size(), 4096u);
  EXPECT_EQ(makeParentDirs((tooLong + "/f").c_str(), tooLong.size()), -1);
  EXPECT_FALSE(stdfs::exists(at("d"))) << "nothing is created when the limit is exceeded";

  const std::string longest = longDir(4095);
  ASSERT_EQ(longest.size(), 4095u);
  EXPECT_EQ(makeParentDirs((longest + "/f").c_str(), longest.size()), 0);
  EXPECT_TRUE(stdfs::is_directory(longest));
}

TEST_F(OpenOrCreate, MakeParentDirsAcceptsExistingAndDoubledSlashes) {
  ASSERT_EQ(mkdir(at("a").c_str(), 0700), 0);
  const std::string p = at("a//b/c/");
  EXPECT_EQ(makeParentDirs(p.c_str(), p.size() - 1), 0);
  EXPECT_TRUE(stdfs::is_directory(at("a/b/c")));
  EXPECT_EQ(makeParentDirs(p.c_str(), p.size() - 1), 0) << "all exist already";
  // Only the first n bytes count: the rest of the string is not looked at.
  const std::string q = at("x/y/zzz");
  EXPECT_EQ(makeParentDirs(q.c_str(), q.size() - 4), 0);
  EXPECT_TRUE(stdfs::is_directory(at("x/y")));
  EXPECT_FALSE(stdfs::exists(at("x/y/zzz")));
}

// The scratch folders of these tests follow TMPDIR, trailing slashes and all, and fall back to
// /tmp when it is unset or empty.
TEST(TempDir, IsMadeUnderTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved != nullptr ? saved : "";
  const std::string base = tempDir("base");
  ASSERT_FALSE(base.empty());
  for (const std::string& given : {base, base + "//"}) {
    ::setenv("TMPDIR", given.c_str(), 1);
    const std::string dir = tempDir("inner");
    EXPECT_EQ(dir.rfind(base + "/tarvik-inner-", 0), 0u) << dir;
    EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
  }
  for (const char* unset : std::initializer_list<const char*>{"", nullptr}) {
    if (unset == nullptr)
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", unset, 1);
    const std::string dir = tempDir("inner");
    EXPECT_EQ(dir.rfind("/tmp/tarvik-inner-", 0), 0u) << dir;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  if (saved != nullptr)
    ::setenv("TMPDIR", restore.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::error_code ec;
  stdfs::remove_all(base, ec);
}

}  // namespace
}  // namespace tarvik
