// Writing a cache file: an image and two payload lists become the header, the uncompressed
// payload and the (LZ4-compressed or raw) body, stored in place through the descriptor of the
// exclusive lock on the file. Pool threads; the payload items are read where JavaScript keeps
// them, pinned by the write task that owns the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache.h"
#include "cache/format.h"
#include "cache/state.h"

namespace tarvik {

// One payload item: its bytes in JavaScript memory, never copied before the store.
struct PayloadItem {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

// The items of one payload in list order. A view: the write task owns the array.
struct PayloadItems {
  const PayloadItem* items = nullptr;
  uint32_t count = 0;
};

// Every function below consumes `lock`: when it returns, the handle is empty and the lock is
// released, whatever the outcome. *statHash receives the written file's stat hash (zero when
// fstat failed afterwards, which is still success), or zero on failure.
//
// A store never leaves a file that reads as valid but wrong, whenever the writer dies: the
// magic word is spoilt first, the header written last (see writeCacheFile).

// Stores the image `image`, whose header the caller has held against the format's limits,
// with `values` as its entries' values (a value region, format.h; none when empty; one that
// does not fit the image's entries fails the store). Without payloads in the image or the
// lists and without values, the image's own body is written directly; the image is then
// changed in place (payload fields zeroed, entry marks cleared). Otherwise the file is
// assembled from the image, the lists and the values (assembleCacheFile). Either way the
// header's magic word and storage flag are set in the image.
bool storeImage(uint8_t* image, PayloadItems compressed, PayloadItems uncompressed,
                ByteRange values, LockHandle& lock, StatHash* statHash);

// The file built from the image's entries and paths, the two lists, which replace the image's
// own payloads, and the values. `counts` are the image's header counts. The header's payload
// fields are set in the image.
bool assembleCacheFile(uint8_t* image, const CacheCounts& counts, PayloadItems compressed,
                       PayloadItems uncompressed, ByteRange values, LockHandle& lock,
                       StatHash* statHash);

// The final store: compresses the raw body (LZ4, acceleration 2) when that saves at least 17
// bytes, sets the magic word and storage flag in `header` (the image's: 0 LZ4, 1 raw; the
// file gets its own flag, see format.h), and writes the file in an order that a writer killed
// at any moment cannot turn into a readable mixture of two files:
//   0. the file's final size is reserved; when the disk or quota is full the store fails here,
//      with the old file untouched;
//   1. a non-empty file gets a magic word that no reader accepts;
//   2. the uncompressed payload, the body, the value region's length and the checksum go from
//      offset 80;
//   3. the file is cut to its final size;
//   4. the 80-byte header goes last.
// A kill therefore leaves the old file intact, a file that reads as no cache, or the new file.
// Nothing is synced: after a power loss any bytes may be lost or stale, which the checksum
// then refuses. A file larger than any reader accepts is not written.
// The last `valueBytes` of the body are its value region.
bool writeCacheFile(uint8_t* header, const uint8_t* section, size_t sectionLength,
                    const uint8_t* body, size_t bodyLength, uint32_t valueBytes, LockHandle& lock,
                    StatHash* statHash);

}  // namespace tarvik
