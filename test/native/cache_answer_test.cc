/*
 * Builds entries and images in memory and checks what the answer code reads from them; no cache
 * file is involved. RawEntry lays out one entry at the format's offsets, and its ref goes to
 * entryKind, which classes the entry, or to entryRecord, which fills a record or returns false.
 * The last test takes an image from buildFreshImage and compares the offsets imageRegions gives
 * with those worked out by hand and with the pointers of ImageView.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/answer.h"
#include "cache/format.h"

namespace tarvik {
namespace {

constexpr uint64_t kMarkNone = 0;

// An entry's 48 bytes: the first word (inode and marks), the stat fields, the digest.
struct RawEntry {
  // The ref is made from this array, so the RawEntry has to outlive any ref taken from it.
  uint8_t bytes[format::kEntrySize] = {};
  RawEntry(uint64_t word0, uint64_t mtime, uint64_t ctime, uint64_t size, uint64_t low,
           uint64_t high) {
    storeU64(bytes + format::kEntryInode, word0);
    storeU64(bytes + format::kEntryMtime, mtime);
    storeU64(bytes + format::kEntryCtime, ctime);
    storeU64(bytes + format::kEntrySize64, size);
    storeU64(bytes + format::kEntryDigestLow, low);
    storeU64(bytes + format::kEntryDigestHigh, high);
  }
  EntryRef ref() { return EntryRef(bytes); }
};

TEST(CacheAnswer, EachEntryKindFromItsMarksStatAndDigest) {
  constexpr uint64_t kUnvouchedLow = format::kUnvouchedDigestLow;
  constexpr uint64_t kUnvouchedHigh = format::kUnvouchedDigestHigh;
  constexpr uint64_t kSize = format::kUnvouchedSize;
  struct Case {
    const char* what;
    uint64_t marks;
    uint64_t inode, mtime, size, low, high;
    EntryKind kind;
  };
  // Stale holds the Current bit too, so a row's whole mark pattern counts, not one bit. Under
  // Stale, a lone inode of 5 is enough for Changed, while all zeros mean Removed. StoredAsChanged
  // needs both digest words of the marker, since a real digest could share one of them.
  const Case cases[] = {
      {"no mark: new to the list", kMarkNone, 5, 1, 3, 7, 8, EntryKind::Added},
      {"no mark and no file: added all the same", kMarkNone, 0, 0, 0, 0, 0, EntryKind::Added},
      {"Current", format::kMarkCurrent, 5, 1, 3, 7, 8, EntryKind::Unchanged},
      {"Current, Modified: other content", format::kMarkCurrent | format::kMarkModified, 5, 1, 3, 7,
       8, EntryKind::Changed},
      {"Stale with a stat: another size", format::kMarkStale, 5, 1, 3, 7, 8, EntryKind::Changed},
      {"Stale, no stat: gone", format::kMarkStale, 0, 0, 0, 0, 0, EntryKind::Removed},
      {"Stale, only the inode: still a file", format::kMarkStale, 5, 0, 0, 0, 0,
       EntryKind::Changed},
      {"Pending: never examined", format::kMarkPending, 5, 1, 3, 7, 8, EntryKind::Changed},
      {"stored unvouched, found with a stat", format::kMarkStale, 5, 1, kSize, kUnvouchedLow,
       kUnvouchedHigh, EntryKind::StoredAsChanged},
      {"stored unvouched, never examined", format::kMarkPending, 5, 1, kSize, kUnvouchedLow,
       kUnvouchedHigh, EntryKind::StoredAsChanged},
      {"only half the marker's digest", format::kMarkStale, 5, 1, 3, kUnvouchedLow, 8,
       EntryKind::Changed},
  };
  for (const Case& c : cases) {
    // Marks occupy the bits above the 61-bit inode, so the OR leaves inode 5 readable. The mtime
    // doubles as the ctime, which keeps rows without a file zero in every stat field.
    RawEntry e(c.inode | c.marks, c.mtime, c.mtime, c.size, c.low, c.high);
    EXPECT_EQ(entryKind(e.ref()), c.kind) << c.what;
  }
}

TEST(CacheAnswer, AnEntryRecordIsTheDigestReversedAndTheStatWithoutMarks) {
  RawEntry e(123 | format::kMarkCurrent | format::kMarkModified, 1000, 2000, 42,
             0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL);
  EntryRecord r;
  ASSERT_TRUE(entryRecord(e.ref(), &r));
  // The high word comes first, each word from its top byte down: 0x100f... gives 0x10, 0x0f, and
  // the low word's last byte, 0x01, ends the digest.
  const uint8_t digest[16] = {0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09,
                              0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(r.digest, digest, 16), 0);
  EXPECT_EQ(r.inode, 123u);
  EXPECT_EQ(r.mtimeNs, 1000u);
  EXPECT_EQ(r.ctimeNs, 2000u);
  EXPECT_EQ(r.size, 42u);
  // Current with Modified is still what the open confirmed; Stale (Current with Pending) is not.
  EXPECT_TRUE(r.current);
  RawEntry stale(123 | format::kMarkStale, 1000, 2000, 42, 1, 2);
  // The record is reused and its current was true, so this call has to write false, not leave the
  // field alone.
  ASSERT_TRUE(entryRecord(stale.ref(), &r));
  EXPECT_FALSE(r.current);
  // An inode with the top bits set is cut to its 61 bits, as stored.
  RawEntry wide(~uint64_t{0}, 1, 1, 1, 1, 1);
  ASSERT_TRUE(entryRecord(wide.ref(), &r));
  EXPECT_EQ(r.inode, format::kInodeMask);
}

TEST(CacheAnswer, NoRecordForAnEntryOfNoFileOrOneStoredUnvouched) {
  RawEntry none(format::kMarkStale, 0, 0, 0, 0, 0);
  EntryRecord r;
  EXPECT_FALSE(entryRecord(none.ref(), &r));
  // The open puts the file's new stat beside the marker's digest: still no record.
  RawEntry unvouched(9 | format::kMarkStale, 5, 6, 7, format::kUnvouchedDigestLow,
                     format::kUnvouchedDigestHigh);
  EXPECT_FALSE(entryRecord(unvouched.ref(), &r));
  RawEntry stored(0, 0, 0, 0, 0, 0);
  // This entry carries no mark, unlike the two above, so the refusal cannot depend on Stale.
  storeUnvouched(stored.ref(), 9, 5, 6);
  EXPECT_FALSE(entryRecord(stored.ref(), &r));
}

TEST(CacheAnswer, RegionsOfAnImageAndOfBytesThatAreNone) {
  // The length is explicit because the literal holds NULs; without it the string would end after
  // "a".
  const std::string list = std::string("a\0bc\0", 5);
  CacheImage img =
      buildFreshImage(reinterpret_cast<const uint8_t*>(list.data()), list.size(), 2, 3, 10, 2, 7);
  ASSERT_TRUE(img);
  ImageRegions r;
  ASSERT_TRUE(imageRegions(img.bytes.get(), img.length, &r));
  ImageView view = ImageView::of(img.bytes.get());
  // The body starts at 80 + 8 + 7 = 95. Two 48-byte entries put the compressed ends at 191, three
  // 4-byte ends put the path ends at 203, and two of those plus 3 path bytes put the compressed
  // data at 214. Its 10 bytes end the image at 224.
  EXPECT_EQ(r.body, 80u + 4 * 2 + 7);
  EXPECT_EQ(img.bytes.get() + r.body, view.entries);
  EXPECT_EQ(r.end, img.length);
  EXPECT_EQ(r.uncompressedData(), 80u + 8);
  EXPECT_EQ(r.compressedEnds(), r.body + 2 * format::kEntrySize);
  EXPECT_EQ(img.bytes.get() + r.compressedEnds() + 4 * 3, view.pathEnds);
  EXPECT_EQ(r.compressedData(), r.end - 10);
  // Longer bytes (an open's removed paths and values follow the image) are an image too.
  EXPECT_TRUE(imageRegions(img.bytes.get(), img.length + 100, &r));

  std::vector<uint8_t> bytes(img.bytes.get(), img.bytes.get() + img.length);
  EXPECT_FALSE(imageRegions(bytes.data(), bytes.size() - 1, &r)) << "shorter than its counts";
  EXPECT_FALSE(imageRegions(bytes.data(), 79, &r)) << "shorter than a header";
  EXPECT_FALSE(imageRegions(nullptr, 0, &r));
  // Exactly a header's length, so the size alone is no reason to refuse it.
  std::vector<uint8_t> zero(80, 0);
  EXPECT_FALSE(imageRegions(zero.data(), zero.size(), &r)) << "no magic";
  std::vector<uint8_t> many = bytes;
  storeU32(many.data() + format::kEntryCount, format::kMaxCount + 1);
  EXPECT_FALSE(imageRegions(many.data(), many.size(), &r)) << "beyond the limits";
}

}  // namespace
}  // namespace tarvik
