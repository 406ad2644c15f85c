// What an image lent by an open tells its caller, decoded: where its regions lie, what the open
// found for each entry, and what an entry records. The add-on alone knows the format; the
// bindings (node/cache/answer_binding.cc) hand these facts to JavaScript as plain values and
// views, so that nothing above them reads an image's bytes. Plain code over bytes, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/format.h"

namespace tarvik {

// The regions of an image of `length` bytes: the header's counts and where the body starts
// and ends. False when the bytes are no image (no magic, counts beyond the limits, or shorter
// than the header says).
struct ImageRegions {
  CacheCounts counts;
  uint64_t body = 0;  // F
  uint64_t end = 0;   // F + H: what follows (an open's removed paths, the values) is not image
  // The u32 ends and the data bytes of each payload.
  uint64_t uncompressedEnds() const { return format::kHeaderSize; }
  uint64_t uncompressedData() const {
    return format::kHeaderSize + 4 * uint64_t{counts.uncompressedCount};
  }
  uint64_t compressedEnds() const { return body + format::kEntrySize * uint64_t{counts.entries}; }
  uint64_t compressedData() const { return end - counts.compressedBytes; }
};
bool imageRegions(const uint8_t* image, size_t length, ImageRegions* out);

// What an open that reports changes found for one entry, from its marks (cache/open_task.h).
enum class EntryKind : uint8_t {
  Added = 0,      // new to the list, or recorded absent and there now
  Unchanged = 1,  // a touch included
  Changed = 2,    // other content, another size, or never examined
  Removed = 3,    // recorded present, gone now
  // Stored unvouched (format.h) and found there: changed to the caller, whatever its stat.
  StoredAsChanged = 4,
};
EntryKind entryKind(const EntryRef& e);

// What an entry holds for its file, as the cache class hands it out.
struct EntryRecord {
  uint8_t digest[16];  // a Digest128: the stored digest's bytes reversed
  uint64_t inode = 0;
  uint64_t mtimeNs = 0;
  uint64_t ctimeNs = 0;
  uint64_t size = 0;
  bool current = false;  // the open confirmed it (marked Current)
};
// False when the entry vouches for no content: it records no file, or it was stored unvouched
// (whatever stat the open put beside it).
bool entryRecord(const EntryRef& e, EntryRecord* out);

}  // namespace tarvik
