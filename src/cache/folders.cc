#include "cache/folders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cache/write.h"
#include "fs/fd.h"
#include "os/os.h"

namespace tarvik {

namespace {

constexpr size_t kPathBuffer = 4096;
constexpr size_t kMaxPrefix = 4094;  // before its '/'

FolderId idOf(const os::FileStat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

bool less(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  int c = std::memcmp(a, b, la < lb ? la : lb);
  return c != 0 ? c < 0 : la < lb;
}

// The folder part of a path: its bytes before the last '/'.
size_t folderLength(const uint8_t* path, size_t length) {
  const void* slash = length > 0 ? os::lastByte(path, '/', length) : nullptr;
  return slash != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(slash) - path) : 0;
}

// The root prefix of a path buffer: the root with one trailing '/' removed, cut to 4094
// bytes, then '/' (as entry::EntryWorker builds it, so both name the same files).
size_t writePrefix(char* buffer, const char* root, size_t rootLength) {
  size_t n = rootLength;
  if (n > 0 && root[n - 1] == '/') --n;
  if (n > kMaxPrefix) n = kMaxPrefix;
  std::memcpy(buffer, root, n);
  buffer[n] = '/';
  buffer[n + 1] = '\0';
  return n + 1;
}

// Looks up `rel` (length bytes, "" for the root itself) under the root: through rootFd when
// there is one, else by the full path built in `buffer` after its prefix.
bool lookupUnder(int rootFd, char* buffer, size_t prefixLength, const uint8_t* rel, size_t length,
                 bool follow, os::FileStat* st) {
  if (length > kPathBuffer - 1 - prefixLength) return false;
  if (length > 0) std::memcpy(buffer + prefixLength, rel, length);
  buffer[prefixLength + length] = '\0';
  const char* name = buffer + prefixLength;
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  int rc;
  if (rootFd >= 0) {
    rc = length == 0 ? retryEintr([&] { return os::fstat(rootFd, st); })
                     : retryEintr([&] { return os::fstatAt(rootFd, name, st, flags); });
  } else {
    rc = retryEintr([&] { return os::fstatAt(AT_FDCWD, buffer, st, flags); });
  }
  return rc == 0;
}

}  // namespace

// One allocation: this header, `count` items in byte order of their paths, then the bytes.
class FolderRecord {
 public:
  struct Item {
    uint32_t offset;
    uint32_t length;
    FolderId id;
  };

  FolderId root;
  uint32_t count = 0;

  Item* items() { return reinterpret_cast<Item*>(this + 1); }
  const Item* items() const { return reinterpret_cast<const Item*>(this + 1); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(items() + count); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(items() + count); }

  // The recorded identity of folder `dir`, or null when it was not recorded.
  const FolderId* find(const uint8_t* dir, size_t length) const {
    const Item* first = items();
    const Item* last = first + count;
    const uint8_t* base = bytes();
    const Item* at = std::lower_bound(first, last, 0, [&](const Item& item, int) {
      return less(base + item.offset, item.length, dir, length);
    });
    if (at == last || at->length != length || std::memcmp(base + at->offset, dir, length) != 0) {
      return nullptr;
    }
    return &at->id;
  }
};

void destroyFolderRecord(FolderRecord* record) {
  if (record == nullptr) return;
  record->~FolderRecord();
  std::free(record);
}

FolderRecordBuilder::~FolderRecordBuilder() {
  std::free(pieces_);
}

bool FolderRecordBuilder::add(const uint8_t* path, size_t length) {
  if (failed_) return false;
  // Entries come in path order, so a folder repeats mostly right after itself: a path that
  // begins with the last folder and a '/', and has no '/' after it, is in that folder.
  if (count_ > 0) {
    const Piece& prev = pieces_[count_ - 1];
    size_t n = prev.length;
    bool within =
        n == 0 ? true : length > n && path[n] == '/' && std::memcmp(prev.data, path, n) == 0;
    if (within) {
      size_t start = n == 0 ? 0 : n + 1;
      if (std::memchr(path + start, '/', length - start) == nullptr) return true;
    }
  }
  size_t n = folderLength(path, length);
  if (count_ == capacity_) {
    size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
    void* p = std::realloc(pieces_, grown * sizeof(Piece));
    if (p == nullptr) {
      failed_ = true;
      return false;
    }
    pieces_ = static_cast<Piece*>(p);
    capacity_ = grown;
  }
  pieces_[count_++] = {path, static_cast<uint32_t>(n)};
  return true;
}

bool FolderRecordBuilder::addRefreshed(const ImageView& view, bool all) {
  for (uint32_t i = 0; i < view.count; ++i) {
    // Without `all`, the entries are read too: a million of them are 48 MB to walk.
    if (!all && !wantsRefresh(view.entry(i))) continue;
    const uint8_t* path;
    size_t length;
    if (view.path(i, &path, &length) && !add(path, length)) return false;
  }
  return true;
}

bool FolderRecordBuilder::addList(const uint8_t* list, size_t length) {
  const uint8_t* end = list + length;
  for (const uint8_t* p = list; p < end;) {
    auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t* stop = nul != nullptr ? nul : end;
    if (!add(p, static_cast<size_t>(stop - p))) return false;
    p = stop + 1;
  }
  return true;
}

FolderRecord* FolderRecordBuilder::finish(const char* root, size_t rootLength, int rootFd) {
  if (failed_) return nullptr;
  std::sort(pieces_, pieces_ + count_, [](const Piece& a, const Piece& b) {
    return less(a.data, a.length, b.data, b.length);
  });
  size_t distinct = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (distinct > 0 && pieces_[distinct - 1].length == pieces_[i].length &&
        std::memcmp(pieces_[distinct - 1].data, pieces_[i].data, pieces_[i].length) == 0) {
      continue;
    }
    pieces_[distinct++] = pieces_[i];
    bytes += pieces_[i].length;
  }
  size_t size = sizeof(FolderRecord) + distinct * sizeof(FolderRecord::Item) + bytes;
  void* memory = std::malloc(size);
  if (memory == nullptr) return nullptr;
  auto* record = new (memory) FolderRecord();
  record->count = static_cast<uint32_t>(distinct);

  UniqueFd own;
  if (rootFd < 0) {
    own = UniqueFd(retryEintr([&] { return os::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    rootFd = own.get();
  }
  char buffer[kPathBuffer];
  size_t prefix = writePrefix(buffer, root, rootLength);
  os::FileStat st;
  if (lookupUnder(rootFd, buffer, prefix, nullptr, 0, true, &st)) record->root = idOf(st);
  uint8_t* out = record->bytes();
  uint32_t offset = 0;
  for (size_t i = 0; i < distinct; ++i) {
    const Piece& piece = pieces_[i];
    FolderRecord::Item& item = record->items()[i];
    item.offset = offset;
    item.length = piece.length;
    item.id = FolderId();
    if (lookupUnder(rootFd, buffer, prefix, piece.data, piece.length, true, &st)) {
      item.id = idOf(st);
    }
    std::memcpy(out + offset, piece.data, piece.length);
    offset += piece.length;
  }
  return record;
}

WayCheck::WayCheck(const FolderRecord* record, const char* root, size_t rootLength, int rootFd,
                   int64_t beganNs)
    : record_(record), rootFd_(rootFd), beganNs_(beganNs) {
  prefixLength_ = writePrefix(path_, root, rootLength);
}

bool WayCheck::lookup(const uint8_t* rel, size_t length, bool follow, os::FileStat* st) {
  return lookupUnder(rootFd_, path_, prefixLength_, rel, length, follow, st);
}

bool WayCheck::folderChanged(const uint8_t* dir, size_t length) {
  if (rootChanged_ < 0) {
    // The root as a whole: only an identity can tell a root swapped for an older tree, since
    // the root's own stamps move whenever anything is created in it (the cache's own folder).
    os::FileStat st;
    FolderId now = lookup(nullptr, 0, true, &st) ? idOf(st) : FolderId();
    rootChanged_ = record_ != nullptr && !(now == record_->root) ? 1 : 0;
  }
  if (rootChanged_ != 0) return true;
  if (length == 0) return false;
  if (length == lastLength_ && std::memcmp(last_, dir, length) == 0) return lastChanged_;

  bool changed = false;
  os::FileStat st;
  const FolderId* was = record_ != nullptr ? record_->find(dir, length) : nullptr;
  if (was != nullptr) {
    FolderId now = lookup(dir, length, true, &st) ? idOf(st) : FolderId();
    changed = !(now == *was);
  } else {
    // Not recorded (a path the open did not expect the write to hash, or no record at all):
    // every step below the root is judged by its own stamps. A folder or link put in place
    // since the build began has a ctime since then; so, more cautiously, has a folder that
    // only had an entry added.
    for (size_t end = 1; end <= length && !changed; ++end) {
      if (end < length && dir[end] != '/') continue;
      if (!lookup(dir, end, false, &st)) {
        changed = true;  // the way is gone: nothing vouches for it
        break;
      }
      changed = stampMayFollow(static_cast<uint64_t>(os::ctimeOf(st).tv_sec) * 1000000000u +
                                   static_cast<uint64_t>(os::ctimeOf(st).tv_nsec),
                               beganNs_);
    }
  }
  if (length <= sizeof last_) {
    std::memcpy(last_, dir, length);
    lastLength_ = length;
    lastChanged_ = changed;
  }
  return changed;
}

bool WayCheck::wayChanged(const uint8_t* path, size_t length) {
  if (folderChanged(path, folderLength(path, length))) return true;
  // The last step: a link made since the build began may name an older file.
  os::FileStat st;
  if (!lookup(path, length, false, &st) || !S_ISLNK(st.st_mode)) return false;
  auto ns = [](const struct timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  };
  return stampMayFollow(ns(os::ctimeOf(st)), beganNs_) ||
         stampMayFollow(ns(os::mtimeOf(st)), beganNs_);
}

bool WayCheck::mayHaveHeld(const uint8_t* path, size_t length) {
  if (wayChanged(path, length)) return true;
  // The nearest folder on the way that is there now: an entry made or removed in it since
  // the build began moved its mtime.
  size_t n = folderLength(path, length);
  for (;;) {
    os::FileStat st;
    if (lookup(path, n, true, &st)) {
      uint64_t mtime = static_cast<uint64_t>(os::mtimeOf(st).tv_sec) * 1000000000u +
                       static_cast<uint64_t>(os::mtimeOf(st).tv_nsec);
      return stampMayFollow(mtime, beganNs_);
    }
    if (n == 0) return true;  // not even the root: nothing can be told
    n = folderLength(path, n);
  }
}

}  // namespace tarvik
