// A cache image moved onto another path list: what an open hands back when the caller lists
// other files than the cache holds, and what a write stores when it is given a new list. The
// caller's own parts of the cache (version, fingerprint, user header, both payloads) are
// carried over whatever the lists; entries only when asked. Plain work over bytes, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/format.h"

namespace tarvik {

enum class EntryCarry : uint8_t {
  // Every entry of the new image is zero: nothing of the old one was examined.
  None,
  // Each path on both lists keeps its old entry, marked for the refresh before a store:
  // Current stays Current (stat fields and digest were confirmed by the open), Stale with stat
  // fields stays Stale (its digest is still to be computed), everything else becomes Pending
  // (to be compared with the file system). The others are new.
  ForRefresh,
};

// `old`: an image whose counts passed withinLimits() and whose length covers its body. `list`
// and `count`: an EncodedPathList as buildFreshImage takes it, of at least one path. An empty
// image when that list cannot be built.
CacheImage relistImage(const uint8_t* old, const uint8_t* list, size_t listBytes, uint32_t count,
                       EntryCarry carry);

}  // namespace tarvik
