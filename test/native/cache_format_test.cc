#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cache/format.h"
#include "cache_writer.h"

namespace tarvik {
namespace {

using testing::memoryFile;
using testing::TestCache;
using testing::TestEntry;

CacheFileRead readBytes(const std::vector<uint8_t>& bytes) {
  UniqueFd fd = memoryFile(bytes);
  // EXPECT, not ASSERT: a failed ASSERT returns without a value, which a function returning
  // CacheFileRead cannot do.
  EXPECT_TRUE(fd);
  CacheFileRead r;
  readCacheFile(fd.get(), &r);
  return r;
}

// Each field has its own value, so a swapped or shifted field shows in a byte comparison. The two
// uncompressed items take 4 * 2 + 8 = 16 bytes after the 80-byte header, so the body starts at
// offset 96.
TestCache twoFiles(bool lz4) {
  TestCache c;
  c.lz4 = lz4;
  c.version = 7;
  c.paths = {"src/a.js", "src/b.js"};
  c.entries = {TestEntry{11, 1, 2, 3, 4, 5}, TestEntry{12, 6, 7, 8, 9, 10}};
  c.compressed = {"xyz"};
  c.uncompressed = {"payload", "!"};
  return c;
}

TEST(CacheReader, ReadsRawAndCompressedBodiesIntoTheSameImage) {
  for (bool lz4 : {false, true}) {
    TestCache c = twoFiles(lz4);
    std::vector<uint8_t> file = c.file();
    CacheFileRead r = readBytes(file);
    ASSERT_TRUE(r.image) << lz4;
    EXPECT_TRUE(r.headerValid);
    EXPECT_EQ(r.version, 7u);
    EXPECT_NE(r.statHash, StatHash{});
    // The image is the header, the uncompressed payload and the raw body.
    std::vector<uint8_t> expected = c.header();
    expected[3] = static_cast<uint8_t>(lz4 ? 0 : 1);
    std::vector<uint8_t> rest(file.begin() + 80, file.end() - format::kTrailerSize);
    if (lz4) {
      std::vector<uint8_t> payload(file.begin() + 80, file.begin() + 80 + 4 * 2 + 8);
      std::vector<uint8_t> body = c.body();
      rest = payload;
      rest.insert(rest.end(), body.begin(), body.end());
    }
    expected.insert(expected.end(), rest.begin(), rest.end());
    ASSERT_EQ(r.image.length, expected.size());
    EXPECT_EQ(std::memcmp(r.image.bytes.get(), expected.data(), expected.size()), 0);
  }
}

TEST(CacheReader, AnEmptyCacheOfHeaderAndTrailerIsValid) {
  std::vector<uint8_t> file = TestCache().file();
  ASSERT_EQ(file.size(), 100u);
  CacheFileRead r = readBytes(file);
  ASSERT_TRUE(r.image);
  EXPECT_EQ(r.image.length, 80u);
}

// Whatever single bit of a file is flipped, nothing of it is believed, its version included:
// every field, every stored byte, the flag and the checksum itself.
TEST(CacheReader, EverySingleBitFlipIsRefusedWhole) {
  for (bool lz4 : {false, true}) {
    std::vector<uint8_t> file = twoFiles(lz4).file();
    ASSERT_TRUE(readBytes(file).image);
    for (size_t at = 0; at < file.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<uint8_t> flipped = file;
        flipped[at] ^= static_cast<uint8_t>(1u << bit);
        CacheFileRead r = readBytes(flipped);
        EXPECT_FALSE(r.image) << lz4 << " byte " << at << " bit " << bit;
        EXPECT_FALSE(r.headerValid) << lz4 << " byte " << at << " bit " << bit;
      }
    }
  }
}

// The first revision had no checksum: such a file cannot be told from a damaged one.
TEST(CacheReader, FilesOfTheFirstRevisionAreNoCache) {
  for (bool lz4 : {false, true}) {
    TestCache c = twoFiles(lz4);
    c.firstRevision = true;
    std::vector<uint8_t> file = c.file();
    ASSERT_EQ(file[3], lz4 ? 0 : 1);
    CacheFileRead r = readBytes(file);
    EXPECT_FALSE(r.image) << lz4;
    EXPECT_FALSE(r.headerValid) << lz4;
    // Not even with a checksum its flag does not promise.
    TestCache::appendChecksum(file);
    EXPECT_FALSE(readBytes(file).image) << lz4;
  }
}

TEST(CacheReader, AHighlyCompressibleBodyNearTheExpansionLimitStillReads) {
  // Paths of 64 KiB of one letter: LZ4 stores them at close to its maximum ratio.
  TestCache c;
  c.lz4 = true;
  c.paths = {std::string(1 << 20, 'a')};
  c.entries = {TestEntry{}};
  std::vector<uint8_t> file = c.file();
  // Makes sure the input really is an extreme one: the body is 48 + 4 + 1048576 bytes, so the
  // block must be smaller than 5243 bytes.
  ASSERT_LT(file.size() - 80, (c.body().size()) / 200);
  CacheFileRead r = readBytes(file);
  ASSERT_TRUE(r.image);
  EXPECT_EQ(r.image.length, 80 + c.body().size());
}

// Each file's contents are sealed with a checksum that matches them, so that each is refused
// for its own fault, not for the checksum.
struct Hostile {
  const char* name;
  std::function<std::vector<uint8_t>()> make;  // the contents, without the checksum
  bool headerValid;  // whether the reader got as far as trusting the header
};

// The contents of a file end with the value region's length: these change what comes before.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
  v.erase(v.end() - 4 - static_cast<ptrdiff_t>(n), v.end() - 4);
  return v;
}
std::vector<uint8_t> grow(std::vector<uint8_t> v) {
  v.insert(v.end() - 4, 0);
  return v;
}

TEST(CacheReader, RefusesEveryHostileFile) {
  constexpr uint32_t kCountOver = format::kMaxCount + 1;
  constexpr uint32_t kBytesOver = format::kMaxBytes + 1;
  using testing::Field;
  auto over = [](Field f, uint32_t v) {
    return [f, v] { return TestCache().set(f, v).contents(); };
  };
  std::vector<Hostile> cases = {
      {"zero-length file", [] { return std::vector<uint8_t>(); }, false},
      {"a header one byte short", [] { return cut(TestCache().contents(), 1); }, false},
      {"bad magic",
       [] {
         auto f = TestCache().contents();
         f[0] = 'X';
         return f;
       },
       false},
      {"storage flag 4",
       [] {
         TestCache c;
         c.flag = 4;
         return c.contents();
       },
       false},
      {"entries over", over(testing::kEntries, kCountOver), false},
      {"path bytes over", over(testing::kPathBytes, kBytesOver), false},
      {"compressed items over", over(testing::kCompressedCount, kCountOver), false},
      {"compressed bytes over", over(testing::kCompressedBytes, kBytesOver), false},
      {"uncompressed items over", over(testing::kUncompressedCount, kCountOver), false},
      {"uncompressed bytes over", over(testing::kUncompressedBytes, kBytesOver), false},
      {"payload beyond the file", over(testing::kUncompressedBytes, 1), false},
      {"no body where one is due",
       [] { return cut(twoFiles(false).contents(), twoFiles(false).body().size()); }, false},
      {"raw body one byte short", [] { return cut(twoFiles(false).contents(), 1); }, false},
      {"raw body one byte long", [] { return grow(twoFiles(false).contents()); }, false},
      // A few hundred bytes that claim the largest body: refused before any allocation.
      {"tiny LZ4 body claiming the maximum counts",
       [] {
         TestCache c;
         c.lz4 = true;
         c.set(testing::kEntries, format::kMaxCount)
             .set(testing::kPathBytes, format::kMaxBytes)
             .set(testing::kCompressedBytes, format::kMaxBytes);
         auto f = c.contents();
         f.resize(f.size() + 300, 0x1f);
         return f;
       },
       false},
      // Bytes the reader would have to place before its buffer.
      {"LZ4 flag with bytes stored for a body of nothing",
       [] {
         TestCache c;
         c.flag = format::kFileLz4;
         auto f = c.contents();
         f.insert(f.end() - 4, 8, 0x1f);
         return f;
       },
       false},
      {"truncated LZ4 block", [] { return cut(twoFiles(true).contents(), 3); }, true},
      {"corrupt LZ4 block",
       [] {
         auto f = twoFiles(true).contents();
         // Every token and length byte at its largest: a literal run beyond the block.
         std::memset(f.data() + 96, 0xff, f.size() - 96 - 4);
         return f;
       },
       true},
      {"LZ4 block one byte short of the body",
       [] {
         TestCache c = twoFiles(true);
         std::vector<uint8_t> body = c.body();
         body.pop_back();
         std::vector<uint8_t> block(lz4::compressBound(body.size()));
         block.resize(lz4::compressInto(body.data(), body.size(), block.data(), block.size()));
         c.lz4 = false;
         c.flag = format::kFileLz4;
         auto f = c.contents();
         f.resize(f.size() - 4 - c.body().size());
         f.insert(f.end(), block.begin(), block.end());
         f.insert(f.end(), 4, 0);  // no values
         return f;
       },
       true},
  };
  for (const Hostile& h : cases) {
    std::vector<uint8_t> file = h.make();
    TestCache::appendChecksum(file);
    CacheFileRead r = readBytes(file);
    EXPECT_FALSE(r.image) << h.name;
    EXPECT_EQ(r.headerValid, h.headerValid) << h.name;
  }
  // The stat hash is reported for a file of a valid size, and only then.
  EXPECT_EQ(readBytes({}).statHash, StatHash{});
  EXPECT_NE(readBytes(grow(twoFiles(false).file())).statHash, StatHash{});
}

TEST(PathRules, SafeAndUnsafePaths) {
  // Both slashes separate segments: "a/b\../c" has a segment that is exactly "..", and so has
  // "a/..", where it ends the path.
  for (const char* p : {"a/../b", "..", "../a", "..\\a", "/a", "\\a", "c:x", "a/..", "a\\..",
                        "a/b\\../c", "x/../"}) {
    EXPECT_FALSE(pathIsSafe(reinterpret_cast<const uint8_t*>(p), std::strlen(p))) << p;
  }
  // Dots are harmless when the segment is not exactly "..", as in "..a", "a/..." or a single ".".
  for (const char* p : {"..a", "a/..b", "./a", "a/./b", "a\\b", "a..", "a/...", "a/b..", "."}) {
    EXPECT_TRUE(pathIsSafe(reinterpret_cast<const uint8_t*>(p), std::strlen(p))) << p;
  }
}

// The stored list of a read image, checked as an open checks it.
bool listValid(TestCache c) {
  c.entries.resize(c.paths.size());
  CacheFileRead r = readBytes(c.file());
  // The reader accepts bad lists too. Without this check, a file refused earlier would also give
  // false and pass for a rejected list.
  EXPECT_TRUE(r.image);
  return r.image && storedPathsValid(ImageView::of(r.image.bytes.get()));
}

TEST(PathRules, StoredListsAreCheckedWhole) {
  TestCache ok;
  ok.paths = {"a", "b/c"};
  EXPECT_TRUE(listValid(ok));
  TestCache unsafe;
  unsafe.paths = {"a", "../etc/passwd"};
  EXPECT_FALSE(listValid(unsafe));
  TestCache empty;
  empty.paths = {"a", "", "b"};
  EXPECT_FALSE(listValid(empty));
  TestCache nul;
  // The explicit length keeps the NUL inside the path; from the bare literal the string would be
  // just "b".
  nul.paths = {"a", std::string("b\0c", 3)};
  EXPECT_FALSE(listValid(nul));
  TestCache backwards;
  backwards.paths = {"ab", "c"};
  // Ends are running totals, {2, 3} for these paths. Here the second path would start at 2 and end
  // at 1.
  backwards.pathEnds = {2, 1};
  EXPECT_FALSE(listValid(backwards));
  TestCache beyond;
  beyond.paths = {"ab", "c"};
  // The last end is 4, but there are only 3 path bytes.
  beyond.pathEnds = {2, 4};
  EXPECT_FALSE(listValid(beyond));
}

CacheImage fresh(const std::string& list, uint32_t count) {
  return buildFreshImage(reinterpret_cast<const uint8_t*>(list.data()), list.size(), count, 0, 0, 0,
                         0);
}

TEST(FreshImage, LaysOutThePathsOfTheList) {
  // Four paths in 8 bytes, 4 of them terminators. The two NULs in a row make an empty path, which
  // is allowed here although storedPathsValid refuses one.
  std::string list("a\0bc\0\0d\0", 8);
  CacheImage img =
      buildFreshImage(reinterpret_cast<const uint8_t*>(list.data()), list.size(), 4, 2, 5, 1, 3);
  ASSERT_TRUE(img);
  // Header, 4 + 3 payload bytes, 4 entries, 2 offsets, 4 ends, 4 path bytes, 5 payload bytes.
  ASSERT_EQ(img.length, 80u + 7 + 4 * 48 + 8 + 16 + 4 + 5);
  const uint8_t* b = img.bytes.get();
  EXPECT_EQ(std::memcmp(b, "TVK\0", 4), 0);
  CacheCounts c = CacheCounts::of(b);
  EXPECT_EQ(c.entries, 4u);
  EXPECT_EQ(c.pathBytes, 4u);
  EXPECT_EQ(c.compressedCount, 2u);
  EXPECT_EQ(c.uncompressedBytes, 3u);
  ImageView v = ImageView::of(img.bytes.get());
  const char* expect[] = {"a", "bc", "", "d"};
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p;
    size_t n;
    ASSERT_TRUE(v.path(i, &p, &n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), expect[i]);
  }
  for (size_t i = 80; i < img.length; ++i) {
    // Skips the path ends and path bytes, offsets 287 to 306 of 312. Everything else after the
    // header must be zero.
    if (i >= 80 + 7 + 4 * 48 + 8 && i < 80 + 7 + 4 * 48 + 8 + 16 + 4) continue;
    ASSERT_EQ(b[i], 0) << i;
  }
}

TEST(FreshImage, RefusesListsThatDoNotHoldExactlyTheCount) {
  EXPECT_TRUE(fresh(std::string("a\0b\0", 4), 2));
  EXPECT_FALSE(fresh(std::string("a\0b\0", 4), 1)) << "more paths than the count";
  EXPECT_FALSE(fresh(std::string("a\0b\0", 4), 3)) << "fewer";
  EXPECT_FALSE(fresh(std::string("a\0b", 3), 2)) << "no terminator";
  EXPECT_FALSE(fresh(std::string("a\0b\0junk", 8), 2)) << "bytes after the last path";
  EXPECT_FALSE(fresh(std::string("a\0../b\0", 7), 2)) << "unsafe";
  EXPECT_FALSE(fresh("", 1));
  // The list holds exactly as many empty paths as the count says, so only the limit on the count
  // can refuse it.
  EXPECT_FALSE(fresh(std::string(format::kMaxCount + 1, '\0'), format::kMaxCount + 1));
  // With no paths the compressed count and bytes, 9 and 9, add nothing to the image: 80 + 2 * 4 +
  // 5 = 93 bytes.
  CacheImage none = buildFreshImage(nullptr, 0, 0, 9, 9, 2, 5);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.length, 80u + 8 + 5) << "no entries: header and uncompressed payload only";
}

}  // namespace
}  // namespace tarvik
