// The Windows platform layer (src/os/win.cc) through the core that uses it: identity and
// times from handles, the cache lock on a byte no reader reads, UTF-8 and long paths, opens
// relative to a folder, Windows errors as errno values, and the drive root that ends a walk.
// Built for Windows only; run under wine here (which has no links and cannot rename over or
// delete an open file: nothing here needs either).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/memory.h"
#include "cache/lock.h"
#include "fs/fs.h"
#include "hash/hash.h"
#include "hash/xxh3.h"
#include "os/os.h"
#include "project/project.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, '/'-separated UTF-8, removed at the end.
class Scratch {
 public:
  Scratch() {
    static int n = 0;
    fs::path p =
        fs::temp_directory_path() /
        ("tarvik-win-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n));
    fs::create_directories(p);
    path_ = p;
    auto u8 = p.generic_u8string();
    dir_.assign(reinterpret_cast<const char*>(u8.data()), u8.size());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  fs::path path_;
  std::string dir_;
};

// Writes `text` to `path` through the layer, creating folders on the way.
bool put(const std::string& path, const std::string& text) {
  UniqueFd fd = openOrCreate(path.c_str(), O_TRUNC);
  if (!fd) return false;
  return os::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string get(const std::string& path) {
  UniqueFd fd = openForReading(path.c_str());
  if (!fd) return "<no open>";
  char buffer[256];
  ssize_t n = os::pread(fd.get(), buffer, sizeof buffer, 0);
  return n < 0 ? "<no read>" : std::string(buffer, static_cast<size_t>(n));
}

// Whether this runs under wine, whose GetFinalPathNameByHandleW answers ERROR_MORE_DATA for
// any path beyond MAX_PATH (Windows names those).
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int64_t nanos(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TEST(WinOs, IdentityIsTheVolumeAndFileIdAndFollowsTheFile) {
  Scratch s;
  ASSERT_TRUE(put(s.file("a"), "one"));
  ASSERT_TRUE(put(s.file("b"), "two"));
  os::FileStat a, b, again;
  ASSERT_EQ(os::stat(s.file("a").c_str(), &a), 0);
  ASSERT_EQ(os::stat(s.file("b").c_str(), &b), 0);
  EXPECT_TRUE(S_ISREG(a.st_mode));
  EXPECT_EQ(a.st_size, 3);
  EXPECT_NE(a.st_ino, 0u);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_NE(a.st_ino, b.st_ino);
  // The same file through a handle, and under another name: the same identity.
  UniqueFd fd = openForReading(s.file("a").c_str(), &again);
  ASSERT_TRUE(fd);
  EXPECT_EQ(again.st_ino, a.st_ino);
  EXPECT_EQ(again.st_dev, a.st_dev);
  fd.reset();
  ASSERT_EQ(os::rename(s.file("a").c_str(), s.file("c").c_str()), 0);
  ASSERT_EQ(os::stat(s.file("c").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, a.st_ino);
  // Renaming over a closed file replaces it.
  ASSERT_EQ(os::rename(s.file("c").c_str(), s.file("b").c_str()), 0);
  EXPECT_EQ(get(s.file("b")), "one");
  EXPECT_EQ(os::stat(s.file("c").c_str(), &again), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WinOs, TimesAreWriteAndChangeTimesOnTheFileClock) {
  Scratch s;
  const int64_t before = os::fileClockNs();
  ASSERT_TRUE(put(s.file("t"), "x"));
  os::FileStat st;
  ASSERT_EQ(os::stat(s.file("t").c_str(), &st), 0);
  // The clock reads at or before what the file system stamps afterwards.
  EXPECT_GE(nanos(st.st_mtim), before);
  EXPECT_GE(nanos(st.st_ctim), before);
  EXPECT_LT(nanos(st.st_mtim) - before, int64_t{60} * 1000000000);
  // The two-second boundary of FAT and exFAT.
  EXPECT_EQ(before % 2000000000, 0);

  // A later write moves the last-write time on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  UniqueFd fd = openOrCreate(s.file("t").c_str());
  ASSERT_TRUE(fd);
  ASSERT_EQ(os::pwrite(fd.get(), "yz", 2, 1), 2);
  os::FileStat later;
  ASSERT_EQ(os::fstat(fd.get(), &later), 0);
  EXPECT_GT(nanos(later.st_mtim), nanos(st.st_mtim));
  EXPECT_EQ(later.st_size, 3);
  EXPECT_EQ(later.st_ino, st.st_ino);
}

TEST(WinOs, TheCacheLockExcludesLockersButNotReaders) {
  Scratch s;
  const std::string path = s.file("cache/c.cache");
  CachePathFault fault;
  LockHandle held = lockExclusive(path.c_str(), 0, nullptr, &fault);
  ASSERT_TRUE(held.held()) << "call " << static_cast<int>(fault.call) << " errno " << fault.error;
  ASSERT_EQ(os::pwrite(held.fd(), "cache bytes", 11, 0), 11);
  EXPECT_TRUE(probeLocked(path.c_str()));
  // Another handle cannot lock it, shared or not, within the time given.
  LockHandle second = lockExclusive(path.c_str(), 30, nullptr, nullptr);
  EXPECT_FALSE(second.held());
  EXPECT_FALSE(waitUnlocked(path.c_str(), 30, nullptr));
  // Windows locks are mandatory: the locked byte lies beyond anything a reader reads, so the
  // file's bytes read through another handle while the lock is held.
  EXPECT_EQ(get(path), "cache bytes");
  XXH128_hash_t h;
  alignas(64) static uint8_t chunk[filehash::kChunkSize];
  EXPECT_EQ(filehash::hashFile(path.c_str(), chunk, &h), filehash::Outcome::Ok);
  held.reset();
  EXPECT_FALSE(probeLocked(path.c_str()));
  EXPECT_TRUE(waitUnlocked(path.c_str(), 0, nullptr));
  LockHandle third = lockExclusive(path.c_str(), 0, nullptr, nullptr);
  EXPECT_TRUE(third.held());
}

TEST(WinOs, Utf8AndLongPaths) {
  Scratch s;
  // Names beyond the 260 characters of MAX_PATH, and names that are not ASCII.
  std::string deep = s.dir();
  while (deep.size() < 400) deep += "/" + std::string(40, 'd');
  const std::string names[] = {s.file("\xc3\xa4\xe6\xbc\xa2\xf0\x9f\x98\x80.txt"), deep + "/f.txt",
                               s.file("sub\\back\\slashes.txt")};
  for (const std::string& name : names) {
    ASSERT_TRUE(put(name, name)) << name << " errno " << errno;
    EXPECT_EQ(get(name), name.substr(0, 256)) << name;
    os::FileStat st;
    ASSERT_EQ(os::stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, static_cast<int64_t>(name.size()));
    if (name.size() > MAX_PATH && underWine()) continue;
    char real[4096];
    ASSERT_NE(os::realpath(name.c_str(), real), nullptr) << name << " errno " << errno;
    // The final path in the add-on's form: '/' between names, no \\?\ prefix.
    EXPECT_EQ(std::strchr(real, '\\'), nullptr) << real;
    EXPECT_EQ(os::rootLength(real, std::strlen(real)), 3u) << real;
  }
  // Bytes that are no UTF-8 name no file.
  EXPECT_EQ(os::open((s.dir() + "/\xff\xfe").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(WinOs, OpensRelativeToAFolder) {
  Scratch s;
  ASSERT_TRUE(put(s.file("root/a/b.txt"), "b"));
  ASSERT_TRUE(put(s.file("root/c.txt"), "c"));
  UniqueFd root(os::open(s.file("root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {{"a/b.txt", "b"}, {"c.txt", "c"}, {"./a/../c.txt", "c"}, {"a\\b.txt", "b"}};
  for (const Case& c : cases) {
    os::FileStat st;
    UniqueFd fd = openForReadingAt(root.get(), c.name, &st);
    ASSERT_TRUE(fd) << c.name;
    char buffer[8];
    EXPECT_EQ(os::pread(fd.get(), buffer, sizeof buffer, 0), 1) << c.name;
    EXPECT_EQ(buffer[0], c.content[0]) << c.name;
    os::FileStat at;
    ASSERT_EQ(os::fstatAt(root.get(), c.name, &at, 0), 0) << c.name;
    EXPECT_EQ(at.st_ino, st.st_ino) << c.name;
  }
  os::FileStat st;
  EXPECT_EQ(os::fstatAt(root.get(), "missing", &st, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WinOs, WindowsErrorsAreErrnoValuesAsNodeNamesThem) {
  Scratch s;
  ASSERT_TRUE(put(s.file("f"), "f"));
  struct Case {
    std::string path;
    int flags;
    int error;
  } cases[] = {
      {s.file("missing"), O_RDONLY, ENOENT},
      {s.file("missing/deeper"), O_RDONLY, ENOENT},
      {s.dir(), O_RDWR, EISDIR},
      {s.file("f"), O_RDONLY | O_DIRECTORY, ENOTDIR},
      {s.file("f"), O_RDWR | O_CREAT | O_EXCL, EEXIST},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(os::open(c.path.c_str(), c.flags, 0666), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path << " "
                              << (os::errnoName(errno) ? os::errnoName(errno) : "?");
  }
  EXPECT_EQ(os::errnoOfWindowsError(ERROR_SHARING_VIOLATION), EBUSY);
  EXPECT_EQ(os::errnoOfWindowsError(ERROR_DISK_FULL), ENOSPC);
  // libuv's numbers on Windows, which Node's util.getSystemErrorName knows there.
  EXPECT_EQ(os::uvErrno(ENOENT), -4058);
  EXPECT_EQ(os::uvErrno(EISDIR), -4068);
  EXPECT_STREQ(os::errnoName(ENOTDIR), "ENOTDIR");
  // Reads by position are for files: a pipe refuses them rather than being drained.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  DWORD put = 0;
  WriteFile(writeEnd, "p", 1, &put, nullptr);
  char c;
  EXPECT_EQ(os::pread(static_cast<int>(reinterpret_cast<intptr_t>(readEnd)), &c, 1, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
  os::FileStat st;
  EXPECT_EQ(os::fstat(static_cast<int>(reinterpret_cast<intptr_t>(readEnd)), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
}

TEST(WinOs, AWalkEndsAtTheDriveOrShareRoot) {
  struct Case {
    const char* path;
    size_t root;
    const char* steps[4];
  } cases[] = {
      {"C:/a/b", 3, {"C:/a", "C:/", nullptr}},
      {"C:\\a", 3, {"C:/", nullptr}},
      {"//server/share/a/b", 15, {"//server/share/a", "//server/share/", nullptr}},
      {"C:/", 3, {nullptr}},
      {"relative/x", 0, {"relative", nullptr}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::rootLength(c.path, std::strlen(c.path)), c.root) << c.path;
    project::PathBuffer p;
    p.assign(c.path, std::strlen(c.path));
    for (char& ch : p.bytes) {
      if (ch == '\\') ch = '/';
    }
    for (const char* step : c.steps) {
      if (step == nullptr) {
        EXPECT_FALSE(project::parentStep(p)) << c.path << " went on to " << p.bytes;
        break;
      }
      ASSERT_TRUE(project::parentStep(p)) << c.path;
      EXPECT_STREQ(p.bytes, step) << c.path;
    }
  }
  // A start given in Windows' form resolves to the walk's.
  Scratch s;
  ASSERT_TRUE(put(s.file("w/x.txt"), "x"));
  std::string windows = s.file("w");
  for (char& ch : windows) {
    if (ch == '/') ch = '\\';
  }
  project::PathBuffer out;
  bool isDirectory = false;
  ASSERT_TRUE(project::resolvePath(windows.c_str(), out, isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_EQ(std::strchr(out.bytes, '\\'), nullptr) << out.bytes;
}

TEST(WinOs, LargeBlocksAreMappingsThatShrinkAndFree) {
  for (size_t size : {kLargeBlock * 2, kLargeBlock * 3 + 12345}) {
    auto* block = static_cast<uint8_t*>(allocateBlock(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, size);
    auto* shrunk = static_cast<uint8_t*>(shrinkBlock(block, size, kLargeBlock + 1));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(shrunk[kLargeBlock], 0x5a);
    freeBlock(shrunk, kLargeBlock + 1);
    // Below the large size the block becomes a heap one, with the same bytes.
    block = static_cast<uint8_t*>(allocateBlock(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x33, size);
    shrunk = static_cast<uint8_t*>(shrinkBlock(block, size, 100));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(shrunk[99], 0x33);
    freeBlock(shrunk, 100);
  }
}

TEST(WinOs, ReservingRoomNeverChangesTheSize) {
  Scratch s;
  for (off_t room : {off_t{10}, off_t{100}, off_t{1} << 20}) {
    const std::string path = s.file("r" + std::to_string(room));
    ASSERT_TRUE(put(path, std::string(100, 'r')));
    UniqueFd fd = openOrCreate(path.c_str());
    ASSERT_TRUE(fd);
    // 0, or a file system that cannot reserve (wine says so): the size stays either way.
    const int rc = os::reserveSpace(fd.get(), room);
    EXPECT_TRUE(rc == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EFBIG))
        << room << " errno " << errno;
    os::FileStat st;
    ASSERT_EQ(os::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 100) << room;
  }
}

TEST(WinOs, SemaphoreWaitsGiveUpAndWake) {
  os::Semaphore sem;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.waitFor(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sem.post();
  });
  EXPECT_TRUE(sem.waitFor(10000));
  poster.join();
  EXPECT_GT(os::allowedCpuCount(), 0);
  EXPECT_GT(os::onlineCpuCount(), 0);
}

}  // namespace
}  // namespace tarvik
