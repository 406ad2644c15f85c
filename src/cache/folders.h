// The way to a file: which folder each relative path went through when the caller's build
// began, and whether it still goes through the same one when a write hashes the file itself.
//
// A file's own stamps tell when its content changed, not when the name came to mean it: a
// symbolic link to an older file, a folder swapped in with `mv`, a linked folder flipped to
// an older one or a whole root replaced by an older tree all leave every stamp a write reads
// older than the build. So an open records, for the entries a write may have to hash itself,
// the identity (device, inode) each of their folders resolved to, and the root's; the write
// compares, one lookup per distinct folder. A rename updates the moved inode's ctime, so a
// file moved over the name shows in its own stamps; a link on the last step is judged by its
// own stamps (cache/refresh.cc).
//
// Plain code over paths and descriptors, pool threads. A FolderRecord is built by one thread
// and never changed afterwards; it travels with the lock of the open that built it (cache.h)
// and is freed with that lock, after the write's refresh jobs have finished reading it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/format.h"

namespace tarvik {

struct FolderId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool found = false;  // the folder could be looked up at all
  bool operator==(const FolderId&) const = default;
};

class FolderRecord;
void destroyFolderRecord(FolderRecord* record);

// Collects the folders of paths (the bytes before a path's last '/', "" for the root), then
// looks each distinct one up. The paths must stay readable until finish().
class FolderRecordBuilder {
 public:
  FolderRecordBuilder() = default;
  FolderRecordBuilder(const FolderRecordBuilder&) = delete;
  FolderRecordBuilder& operator=(const FolderRecordBuilder&) = delete;
  ~FolderRecordBuilder();

  // False when out of memory (the record is then not to be built: no record makes a write
  // fall back to stamps, which is sound).
  bool add(const uint8_t* path, size_t length);
  // Every path of an image's entries that a write may hash itself (wantsRefresh below), or
  // with `all`, every path (an image no open examined: each entry is new to a write).
  bool addRefreshed(const ImageView& view, bool all = false);
  // Every path of an EncodedPathList.
  bool addList(const uint8_t* list, size_t length);

  // The record, or null when out of memory. rootFd: the root opened as a directory, or -1 (the
  // root is then opened here).
  FolderRecord* finish(const char* root, size_t rootLength, int rootFd);

 private:
  struct Piece {
    const uint8_t* data;
    uint32_t length;
  };
  Piece* pieces_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// Whether a write's refresh works on this entry itself rather than keeping what the open
// confirmed: anything not Current, and a Current entry the open confirmed from stamps too
// recent to prove its content (the open stores such an entry with ctime 0).
inline bool wantsRefresh(const EntryRef& e) {
  if (e.mark() != format::kMarkCurrent) return true;
  return e.ctimeNs() == 0 && (e.inode() != 0 || e.mtimeNs() != 0 || e.size() != 0);
}

// One refresh job's view of the way to each file, against a record (which may be null: then
// only stamps judge, see wayChanged). Keeps the last folder's answer: entries come in path
// order, so most share the folder before them.
class WayCheck {
 public:
  WayCheck(const FolderRecord* record, const char* root, size_t rootLength, int rootFd,
           int64_t beganNs);
  WayCheck(const WayCheck&) = delete;
  WayCheck& operator=(const WayCheck&) = delete;

  // Whether the way to `path` may have changed since the build began: the root or the path's
  // folder is not the one recorded, a folder on the way that was not recorded was stamped
  // since, or the path's last step is a link made since.
  bool wayChanged(const uint8_t* path, size_t length);
  // For a path where no regular file is now: whether the build may have found one there. It
  // may have when the way changed, or when the nearest existing folder on the way had an entry
  // added, removed or renamed since the build began.
  bool mayHaveHeld(const uint8_t* path, size_t length);

 private:
  bool folderChanged(const uint8_t* dir, size_t length);
  bool lookup(const uint8_t* rel, size_t length, bool follow, os::FileStat* st);

  const FolderRecord* record_;
  int rootFd_;
  int64_t beganNs_;
  int rootChanged_ = -1;  // -1 not yet known
  size_t prefixLength_;
  char path_[4096];
  size_t lastLength_ = SIZE_MAX;  // the folder lastChanged_ answers for; SIZE_MAX none
  bool lastChanged_ = false;
  uint8_t last_[4096];
};

}  // namespace tarvik
