#include "cache/relist.h"

#include <cstring>

namespace tarvik {
namespace {

using namespace format;

// Byte order of two paths: memcmp over the shorter length, then the shorter first.
int comparePaths(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  int c = std::memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// The old entry's mark as the refresh must see it in the new image.
uint64_t carriedMark(const EntryRef& old) {
  uint64_t mark = old.mark();
  if (mark == kMarkCurrent) return kMarkCurrent;
  // A Stale entry whose stat failed holds no fields to hash by.
  bool hasFields = old.inode() != 0 || old.mtimeNs() != 0 || old.ctimeNs() != 0 || old.size() != 0;
  if (mark == kMarkStale && hasFields) return kMarkStale;
  return kMarkPending;
}

// Pairs the paths of both images (both in ascending byte order) in one merge pass.
void carryEntries(const ImageView& from, const ImageView& to) {
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < from.count && j < to.count) {
    const uint8_t *a, *b;
    size_t la, lb;
    if (!from.path(i, &a, &la) || !to.path(j, &b, &lb)) break;
    int c = comparePaths(a, la, b, lb);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      EntryRef entry = to.entry(j);
      EntryRef was = from.entry(i);
      std::memcpy(entry.bytes(), was.bytes(), kEntrySize);
      entry.setWord0(was.inode() | carriedMark(was));
      ++i;
      ++j;
    }
  }
}

}  // namespace

CacheImage relistImage(const uint8_t* old, const uint8_t* list, size_t listBytes, uint32_t count,
                       EntryCarry carry) {
  CacheCounts k = CacheCounts::of(old);
  // A fresh image of no paths reserves no compressed payload to carry.
  if (count == 0) return CacheImage();
  CacheImage fresh = buildFreshImage(list, listBytes, count, k.compressedCount, k.compressedBytes,
                                     k.uncompressedCount, k.uncompressedBytes);
  if (!fresh) return fresh;
  uint8_t* image = fresh.bytes.get();
  std::memcpy(image + kVersion, old + kVersion, 4);
  std::memcpy(image + kFingerprint, old + kFingerprint, 16);
  std::memcpy(image + kUserHeader, old + kUserHeader, 32);

  ImageView from = ImageView::of(const_cast<uint8_t*>(old));
  ImageView to = ImageView::of(image);
  if (carry == EntryCarry::ForRefresh) carryEntries(from, to);
  // Both payloads as they are, the uncompressed one before the body, the compressed one's
  // offsets after the entries and its bytes after the paths.
  std::memcpy(image + kHeaderSize, old + kHeaderSize, k.bodyOffset() - kHeaderSize);
  size_t offsets = 4 * size_t{k.compressedCount};
  std::memcpy(to.entries + kEntrySize * size_t{to.count},
              from.entries + kEntrySize * size_t{from.count}, offsets);
  if (k.compressedCount != 0) {
    std::memcpy(const_cast<uint8_t*>(to.pathData) + to.pathBytes, from.pathData + from.pathBytes,
                k.compressedBytes);
  }
  return fresh;
}

}  // namespace tarvik
