// The per-entry work that every pass over a cache's entries shares: validation on open, the
// refresh before a write, and the hashing of a new cache. Each pass decides per mark what to
// do; this is how it does it: reach the entry's file under the root directory, stat it, hash
// its content, and tell whether its stat fields are too recent to vouch for that content.
//
// One EntryWorker per job, on the job's own stack (it holds a path buffer and a 128 KiB chunk
// buffer); pool threads only, no heap use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/format.h"
#include "fs/fd.h"
#include "hash/hash.h"
#include "hash/xxh3.h"
#include "os/os.h"

namespace tarvik::entry {

// The stat fields an entry records, in CacheEntry form (inode with its top three bits cleared).
struct Fields {
  uint64_t inode = 0;
  uint64_t mtimeNs = 0;
  uint64_t ctimeNs = 0;
  uint64_t size = 0;
  bool operator==(const Fields&) const = default;
};
Fields fieldsOf(const os::FileStat& st);
// Fields no stat gives (an inode beyond the 61 bits an entry keeps): "no file at that path".
constexpr Fields kNoFile = {uint64_t{1} << 63, 0, 0, 0};

// The fields an entry holds now (its marks are not part of them).
inline Fields fieldsOf(const EntryRef& e) {
  return {e.inode(), e.mtimeNs(), e.ctimeNs(), e.size()};
}
// Overwrites the four stat fields; the first word becomes the inode alone, so every mark is
// cleared.
void storeFields(EntryRef e, const Fields& f);
inline void storeDigest(EntryRef e, XXH128_hash_t h) {
  e.setDigest(h.low64, h.high64);
}
inline bool sameDigest(const EntryRef& e, XXH128_hash_t h) {
  return e.digestLow() == h.low64 && e.digestHigh() == h.high64;
}

constexpr XXH128_hash_t kEmptyDigest = {format::kEmptyDigestLow, format::kEmptyDigestHigh};
constexpr XXH128_hash_t kZeroDigest = {0, 0};

// The root directory opened for the *at calls, or empty when it cannot be (the jobs then use
// full paths, which fail the same way).
UniqueFd openRootDir(const char* root);
// Another open file of the directory `rootFd` names (not a dup, which shares one): threads
// that each resolve paths from their own do not contend for one file's reference count.
// Empty when rootFd is -1 or the open fails.
UniqueFd reopenDir(int rootFd);

// A file whose mtime or ctime is this close to the clock may still change within the same
// timestamp tick (whole seconds on some file systems, 2 s on FAT) without its stat fields
// showing it.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

// What a new entry's file gave: its stat fields and digest (Hashed; the digest is zero when a
// read failed), or nothing.
enum class NewOutcome : uint8_t { Hashed, CannotOpen, StatFailed };

// Whether a root (rootLength bytes) fits before a relative path: at most 4094 bytes once one
// trailing '/' is removed. A longer root cannot be named whole, and a cut one is another folder.
bool rootFits(const char* root, size_t rootLength);

class EntryWorker {
 public:
  // root: the root directory's bytes (rootLength of them, then a NUL); rootFd: its descriptor
  // or -1. The prefix is the root with one trailing '/' removed, then '/'. A root that does not
  // fit (rootFits) leaves no room: every setPath fails, and no file is reached through a cut
  // prefix, which would name another folder.
  EntryWorker(const char* root, size_t rootLength, int rootFd);
  EntryWorker(const EntryWorker&) = delete;
  EntryWorker& operator=(const EntryWorker&) = delete;

  // Longest relative path that fits after the prefix (prefix + path <= 4095 bytes).
  size_t room() const { return room_; }

  // Makes `rel` the current path. False when it is empty or longer than room(): such a path
  // names no file this worker may reach.
  bool setPath(const uint8_t* rel, size_t length);

  // stat of the current path (through rootFd when there is one), following symbolic links.
  bool stat(Fields* out);

  // Validation's content hash for a file whose stat said `size` (> 0): up to one chunk, at
  // most `size` bytes are read and hashed at once; beyond one chunk the whole file is
  // streamed. Zero when the file cannot be opened or a read fails.
  XXH128_hash_t hashBySize(uint64_t size);
  // The refresh's content hash: the whole file, chunk by chunk, to its end. Zero on failure.
  // `after`, when given, receives the stat fields of the descriptor once the read is over: all
  // zero when the file could not be opened, a size no file has when that fstat failed.
  XXH128_hash_t hashWhole(Fields* after = nullptr);
  // A new entry: open, fstat the descriptor and hash by the size just read (empty content
  // without a read; sequential read-ahead for files beyond one chunk). `after` as for
  // hashWhole, when the outcome is Hashed.
  NewOutcome hashNew(Fields* fields, XXH128_hash_t* digest, Fields* after = nullptr);

  // Reads the realtime clock; racy() judges against the last reading. Call it before the
  // stat or open of the entries it is to judge (once per chunk of entries is enough: an
  // earlier reading only makes the rule more cautious).
  void readClock();
  // Whether fields read after the last readClock() are too recent to prove that the content
  // hashed for them is the file's content: mtime or ctime at or after clock - 2 s.
  bool racy(const Fields& f) const;

  const char* fullPath() const { return path_; }

 private:
  UniqueFd openCurrent();

  int rootFd_;
  size_t prefixLength_;
  size_t room_;
  const char* rel_;  // the current path inside path_
  int64_t clockNs_ = 0;
  char path_[4096];
  alignas(64) uint8_t chunk_[filehash::kChunkSize];
};

}  // namespace tarvik::entry
