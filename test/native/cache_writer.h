// A small writer of the cache file format for native tests and fuzz seeds, written from the
// layout alone so that it can make files the add-on would never write.
#pragma once

#if defined(_WIN32)
#include <atomic>
#include <filesystem>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/format.h"
#include "fs/fd.h"
#include "lz4/lz4.h"
#include "os/os.h"

namespace tarvik::testing {

// body() writes these six words in declaration order, so one entry takes 48 bytes.
struct TestEntry {
  uint64_t word0 = 0, mtimeNs = 0, ctimeNs = 0, size = 0, digestLow = 0, digestHigh = 0;
};

// These values index `overridden`, `value` and the local `counts` in header(), whose initializer
// lists the true counts in this same order. Moving a name here means moving its initializer too.
enum Field {
  kEntries,
  kCompressedCount,
  kPathBytes,
  kCompressedBytes,
  kUncompressedCount,
  kUncompressedBytes,
  kFieldCount
};

struct TestCache {
  std::vector<TestEntry> entries;
  std::vector<std::string> paths;
  std::vector<std::string> compressed;
  std::vector<std::string> uncompressed;
  // One value per entry, or none at all; stored at the end of the body.
  std::vector<std::string> values;
  uint32_t version = 0;
  bool lz4 = false;
  int flag = -1;  // storage byte override
  // The first revision of the format: flag 0 or 1, no checksum. Otherwise the checksum is
  // computed over whatever the fields made, so that hostile files get past it.
  bool firstRevision = false;
  // Header fields written instead of the true counts.
  bool overridden[kFieldCount] = {};
  uint32_t value[kFieldCount] = {};
  // Path ends written instead of the true ones (when non-empty).
  std::vector<uint32_t> pathEnds;

  // Changes only what header() writes; the tables and bytes keep their true sizes. The separate
  // flag lets 0 be forced as a count. Returns the object so that calls can be chained.
  TestCache& set(Field f, uint32_t v) {
    overridden[f] = true;
    value[f] = v;
    return *this;
  }

  static void put32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t p[4];
    std::memcpy(p, &v, 4);
    b.insert(b.end(), p, p + 4);
  }
  static void put64(std::vector<uint8_t>& b, uint64_t v) {
    uint8_t p[8];
    std::memcpy(p, &v, 8);
    b.insert(b.end(), p, p + 8);
  }
  // Writes running totals, not lengths: items of 3, 0 and 2 bytes give 3, 3, 5. An empty item
  // repeats the end before it.
  static void ends(std::vector<uint8_t>& b, const std::vector<std::string>& items) {
    uint32_t end = 0;
    for (const auto& s : items) put32(b, end += static_cast<uint32_t>(s.size()));
  }
  static uint32_t total(const std::vector<std::string>& items) {
    uint32_t n = 0;
    for (const auto& s : items) n += static_cast<uint32_t>(s.size());
    return n;
  }

  std::vector<uint8_t> body() const {
    std::vector<uint8_t> b;
    for (const auto& e : entries) {
      for (uint64_t w : {e.word0, e.mtimeNs, e.ctimeNs, e.size, e.digestLow, e.digestHigh}) {
        put64(b, w);
      }
    }
    ends(b, compressed);
    if (pathEnds.empty()) {
      ends(b, paths);
    } else {
      for (uint32_t e : pathEnds) put32(b, e);
    }
    for (const auto& s : paths) b.insert(b.end(), s.begin(), s.end());
    for (const auto& s : compressed) b.insert(b.end(), s.begin(), s.end());
    if (!firstRevision) {
      std::vector<uint8_t> v = valueRegion();
      b.insert(b.end(), v.begin(), v.end());
    }
    return b;
  }

  std::vector<uint8_t> valueRegion() const {
    std::vector<uint8_t> v;
    if (values.empty()) return v;
    ends(v, values);
    for (const auto& s : values) v.insert(v.end(), s.begin(), s.end());
    return v;
  }

  // The body as stored: raw, or one LZ4 block.
  std::vector<uint8_t> storedBody() const {
    std::vector<uint8_t> b = body();
    // An empty body stays empty even with `lz4` set, since there is no block to make from zero
    // bytes; the storage byte still says LZ4.
    if (!lz4 || b.empty()) return b;
    std::vector<uint8_t> out(lz4::compressBound(b.size()));
    // The buffer starts at the worst-case size and is cut to the count of bytes compressInto()
    // reports.
    out.resize(lz4::compressInto(b.data(), b.size(), out.data(), out.size()));
    return out;
  }

  std::vector<uint8_t> header() const {
    uint32_t counts[kFieldCount] = {static_cast<uint32_t>(entries.size()),
                                    static_cast<uint32_t>(compressed.size()),
                                    total(paths),
                                    total(compressed),
                                    static_cast<uint32_t>(uncompressed.size()),
                                    total(uncompressed)};
    for (int f = 0; f < kFieldCount; ++f) {
      if (overridden[f]) counts[f] = value[f];
    }
    std::vector<uint8_t> h(format::kHeaderSize, 0);
    std::memcpy(h.data(), "TVK", 3);
    h[3] = static_cast<uint8_t>(flag >= 0 ? flag : (lz4 ? 0 : 1) + (firstRevision ? 0 : 2));
    std::memcpy(&h[format::kVersion], &version, 4);
    std::memcpy(&h[format::kEntryCount], &counts[kEntries], 4);
    std::memcpy(&h[format::kCompressedCount], &counts[kCompressedCount], 4);
    std::memcpy(&h[format::kPathBytes], &counts[kPathBytes], 4);
    std::memcpy(&h[format::kCompressedBytes], &counts[kCompressedBytes], 4);
    std::memcpy(&h[format::kUncompressedCount], &counts[kUncompressedCount], 4);
    std::memcpy(&h[format::kUncompressedBytes], &counts[kUncompressedBytes], 4);
    return h;
  }

  // The file: its contents and, but for the first revision, their checksum.
  std::vector<uint8_t> file() const {
    std::vector<uint8_t> f = contents();
    if (!firstRevision) appendChecksum(f);
    return f;
  }

  // Everything of the file before its checksum: for the current revision, the value region's
  // length last.
  std::vector<uint8_t> contents() const {
    std::vector<uint8_t> f = header();
    ends(f, uncompressed);
    for (const auto& s : uncompressed) f.insert(f.end(), s.begin(), s.end());
    std::vector<uint8_t> b = storedBody();
    f.insert(f.end(), b.begin(), b.end());
    if (!firstRevision) put32(f, static_cast<uint32_t>(valueRegion().size()));
    return f;
  }

  // Appends the checksum of every byte of `f`; a file shorter than a header gets none.
  static void appendChecksum(std::vector<uint8_t>& f) {
    if (f.size() < format::kHeaderSize) return;
    FileChecksum sum = fileChecksum({{f.data(), f.size()}});
    uint8_t bytes[format::kChecksumSize];
    storeChecksum(sum, bytes);
    f.insert(f.end(), bytes, bytes + sizeof bytes);
  }
};

// An anonymous file holding `bytes`, to read through a descriptor as the cache does.
inline UniqueFd memoryFile(const std::vector<uint8_t>& bytes) {
#if defined(_WIN32)
  // Windows has no anonymous files: a named one in the temporary folder, deleted at once (its
  // name goes when the handle closes).
  static std::atomic<unsigned> made{0};
  const std::string name = std::filesystem::temp_directory_path().generic_string() +
                           "/tarvik-memory-file-" + std::to_string(os::processId()) + "-" +
                           std::to_string(made++);
  UniqueFd fd(os::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  (void)os::unlink(name.c_str());
#else
  UniqueFd fd(memfd_create("cache", MFD_CLOEXEC));
#endif
  size_t at = 0;
  while (fd && at < bytes.size()) {
    ssize_t n = os::pwrite(fd.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) return UniqueFd();
    at += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace tarvik::testing
