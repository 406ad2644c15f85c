/*
 * Decodes an image by reading its bytes and changing nothing. The header must pass the magic,
 * limit and length checks before its regions are given out; an entry is classified by its mark
 * first, then by whether it records a file or is unvouched.
 */
#include "cache/answer.h"

namespace tarvik {

bool imageRegions(const uint8_t* image, size_t length, ImageRegions* out) {
  if (image == nullptr || length < format::kHeaderSize || image[0] != 'T' || image[1] != 'V' ||
      image[2] != 'K') {
    return false;
  }
  // The length check above keeps the header reads within the image.
  CacheCounts c = CacheCounts::of(image);
  if (!c.withinLimits()) return false;
  uint64_t end = c.bodyOffset() + c.bodySize();
  if (end > length) return false;
  out->counts = c;
  out->body = c.bodyOffset();
  out->end = end;
  return true;
}

EntryKind entryKind(const EntryRef& e) {
  uint64_t mark = e.mark();
  if (mark == 0) return EntryKind::Added;
  if (mark == format::kMarkCurrent) {
    return (e.word0() & format::kMarkModified) != 0 ? EntryKind::Changed : EntryKind::Unchanged;
  }
  if (mark == format::kMarkStale && recordsNoFile(e)) return EntryKind::Removed;
  // Stale with a stat, or Pending (never examined, so nothing vouches for it).
  return isUnvouched(e) ? EntryKind::StoredAsChanged : EntryKind::Changed;
}

bool entryRecord(const EntryRef& e, EntryRecord* out) {
  if (recordsNoFile(e) || isUnvouched(e)) return false;
  uint64_t low = e.digestLow();
  uint64_t high = e.digestHigh();
  // Most significant byte first, high word before low: for i = 0 the shift is 56, for i = 7 it is
  // 0.
  for (int i = 0; i < 8; ++i) {
    out->digest[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    out->digest[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  out->inode = e.inode();
  out->mtimeNs = e.mtimeNs();
  out->ctimeNs = e.ctimeNs();
  out->size = e.size();
  out->current = e.mark() == format::kMarkCurrent;
  return true;
}

}  // namespace tarvik
