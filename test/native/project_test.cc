/*
 * Checks path handling in project lookup: the text rules for stepping to a parent and for ending a
 * walk, then start path resolution and the searches themselves against real folders. The text
 * cases touch no disk; most others build small trees in a fixture that gives each test its own
 * scratch folder. A missing start path falls back to its nearest existing directory, while an
 * empty one is an error. Process-wide state needs care: one test moves the current directory and
 * puts it back, another changes the root directory and does so in a child.
 */
#include "project/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace tarvik::project {
namespace {

namespace fs = std::filesystem;

std::string parentOf(const std::string& path) {
  PathBuffer p;
  p.assign(path.data(), path.size());
  // parentStep shortens the buffer in place and returns false when there is no parent; "(end)"
  // stands for that in the table.
  if (!parentStep(p)) return "(end)";
  // The terminator has to move with the length, since callers read bytes as a C string too.
  EXPECT_EQ(std::strlen(p.bytes), p.length);
  return std::string(p.bytes, p.length);
}

TEST(ProjectPath, ParentStep) {
  // Trailing and doubled slashes go with the name they adjoin, so "/a/b///" gives "/a", not
  // "/a/b". A backslash is an ordinary byte here: "/a\\b" is one name below "/".
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/a/b/c", "/a/b"},        {"/a", "/"},       {"/", "(end)"},  {"//", "(end)"},
      {"/a/b/", "/a"},           {"/a/b///", "/a"}, {"/a//b", "/a"}, {"//a", "/"},
      {"relative", "(end)"},     {"", "(end)"},     {"a/b", "a"},    {"/a\\b", "/"},
      {"/x/node_modules", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(parentOf(c.path), c.parent) << c.path;
}

TEST(ProjectPath, StopRule) {
  // A walk stops at the stop directory or at a directory above it, compared by whole names: "/a"
  // stops for "/a/b", but "/a/b" does not for "/a/bc". Here a backslash in the stop path does end
  // a name, and "/" stops only for "/" itself.
  struct Case {
    const char* dir;
    const char* stop;
    bool stops;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a", "/a/b", true},     {"/a/b", "/a", false},
      {"/a/bc", "/a/b", false}, {"/a/b", "/a/bc", false}, {"/", "/", true},
      {"/", "/a", false},       {"/a", "/a\\b", true},    {"/a/b/c", "/a/x", false},
      {"/ab", "/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reachesStop(c.dir, std::strlen(c.dir), c.stop, std::strlen(c.stop)), c.stops)
        << c.dir << " vs " << c.stop;
  }
}

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = tarvik::tempDir("project-native");
    ASSERT_FALSE(dir.empty());
    // Resolved paths have their symlinks followed, so the expected prefix must be canonical too,
    // or comparisons fail where the temporary folder is reached through a link.
    root = fs::canonical(dir).string();
  }
  void TearDown() override { fs::remove_all(root); }
  void touch(const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << "{}";
  }
  std::string root;
};

TEST_F(ProjectFixture, ResolveLimitsOfMissingAbsolutePaths) {
  // A missing absolute path is cut back to its existing directory while it fits in 4094
  // bytes; one byte more and it cannot be resolved at all.
  for (size_t length : {size_t(4000), size_t(4094), size_t(4095), size_t(5000)}) {
    std::string path = root + "/";
    while (path.size() < length) path += path.size() % 100 == 0 ? '/' : 'm';
    path.resize(length, 'm');
    PathBuffer out;
    // Starts at the opposite of the expected value, so the check below also proves that the call
    // set it.
    bool isDirectory = false;
    bool ok = resolvePath(path.c_str(), out, isDirectory);
    EXPECT_EQ(ok, length <= 4094) << length;
    if (ok) {
      EXPECT_EQ(std::string(out.bytes, out.length), root) << length;
      EXPECT_TRUE(isDirectory);
    }
  }
}

TEST_F(ProjectFixture, ResolveLimitsOfRelativePaths) {
  std::string home = fs::current_path().string();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  // The current directory, a slash and the path must fit in 4095 bytes.
  size_t room = 4095 - root.size() - 1;
  for (size_t length : {room, room + 1}) {
    // "missing/" is 8 bytes, making the whole path exactly length bytes. With a 30-byte root, room
    // is 4064, and 30 + 1 + 4064 = 4095.
    std::string rel = "missing/" + std::string(length - 8, 'r');
    PathBuffer out;
    bool isDirectory = false;
    bool ok = resolvePath(rel.c_str(), out, isDirectory);
    EXPECT_EQ(ok, length == room) << length;
    if (ok) {
      EXPECT_EQ(std::string(out.bytes, out.length), root);
    }
  }
  touch("file");
  PathBuffer out;
  bool isDirectory = true;
  ASSERT_TRUE(resolvePath("file", out, isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_EQ(std::string(out.bytes, out.length), root + "/file");
  // Must happen before TearDown deletes root, or later tests would run in a removed directory.
  ASSERT_EQ(::chdir(home.c_str()), 0);
}

TEST_F(ProjectFixture, ResolveCutsBackThroughDotDotToTheRealDirectory) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/c");
  // Cut as text, a/link/.. would be a; following the link to c first makes it root.
  fs::create_directory_symlink(root + "/c", root + "/a/link");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {root + "/a/b/../../c/missing/x", root + "/c"},
      {root + "/a/link/../missing", root},  // the link's parent, as the kernel sees it
      {root + "/a//b//missing//", root + "/a/b"},
      {root + "/a/b/", root + "/a/b"},
  };
  for (const Case& c : cases) {
    PathBuffer out;
    bool isDirectory = false;
    ASSERT_TRUE(resolvePath(c.path.c_str(), out, isDirectory)) << c.path;
    EXPECT_EQ(std::string(out.bytes, out.length), c.want) << c.path;
    EXPECT_TRUE(isDirectory);
  }
}

TEST_F(ProjectFixture, EmptyStartPathsAreTheOnlyErrors) {
  RootResult r;
  findRoot("", nullptr, nullptr, r);
  EXPECT_STREQ(r.error, "findProjectRoot: start path is empty");
  findRoot(nullptr, nullptr, nullptr, r);
  EXPECT_STREQ(r.error, "findProjectRoot: start path is empty");
  NearestResult n;
  findNearest("", nullptr, nullptr, n);
  EXPECT_STREQ(n.error, "findNearestProjectFiles: start path is empty");
  // Too long to resolve, yet not an error: the result is just empty. Reusing r also shows that a
  // call clears the previous error.
  findRoot(("/" + std::string(5000, 'x')).c_str(), nullptr, nullptr, r);
  EXPECT_EQ(r.error, nullptr);
  EXPECT_TRUE(r.gitRoot.empty() && r.rootPackageJson.empty());
}

// The root directory's own markers: a child process chrooted into a fixture (root only), which
// also has no /proc, so paths are resolved by realpath alone.
TEST_F(ProjectFixture, MarkersInTheRootDirectoryHaveOneSlash) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  touch("package.json");
  touch("tsconfig.json");
  touch("pnpm-lock.yaml");
  touch("a/b/package.json");
  fs::create_directories(root + "/node_modules");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // chroot leaves the current directory where it was, so chdir must follow for the relative
    // start "a/b" to be found inside the fixture. _exit keeps the child from running the test
    // program's own exit handlers.
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(3);
    RootResult r;
    findRoot("a/b", nullptr, nullptr, r);
    NearestResult n;
    findNearest("/a/b/missing", nullptr, nullptr, n);
    // Joining a directory and a name with a slash would give "//package.json" at "/"; the joined
    // text exposes that in any field.
    std::string text = r.nearestPackageJson + "|" + r.rootPackageJson + "|" +
                       r.nearestTsconfigJson + "|" + r.rootNodeModules + "|" + r.rootLockfile +
                       "|" + n.packageJson + "|" + n.tsconfigJson + "|" + n.nodeModules;
    ssize_t written = ::write(out[1], text.data(), text.size());
    ::_exit(written == ssize_t(text.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buf[1024];
  // read returns 0 only once no write end is open, so the parent has to close its own copy first
  // or this loop would never finish.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text,
            "/a/b/package.json|/package.json|/tsconfig.json|/node_modules|/pnpm-lock.yaml|"
            "/a/b/package.json|/tsconfig.json|/node_modules");
}

}  // namespace
}  // namespace tarvik::project
