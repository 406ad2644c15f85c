// cacheWrite on the pool: the image's checks, the rebuild for a new path list, the refresh
// pass and the store.
#include <cstring>

#include "cache/entry_engine.h"
#include "cache/write.h"

namespace tarvik {
namespace {

using namespace format;

bool validMagic(const uint8_t* header) {
  return std::memcmp(header + kMagic, "TVK", 3) == 0 && header[kMagic + 3] <= 1;
}

// Byte order of two paths: memcmp over the shorter length, then the shorter first.
int comparePaths(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  int c = std::memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

}  // namespace

bool holdsEmptyPath(const uint8_t* list, size_t length) {
  if (length == 0) return false;
  if (list[0] == 0) return true;
  for (size_t i = 1; i < length; ++i) {
    if (list[i] == 0 && list[i - 1] == 0) return true;
  }
  return false;
}

void CacheStoreWork::startRefresh(ImageView view, RefreshRule rule, size_t busy, void* self,
                                  void (*finished)(void*)) {
  refresh_.view = view;
  refresh_.root = &root;
  refresh_.rule = rule;
  refresh_.cancel = cancel;
  refresh_.pool = pool;
  if (view.count >= 4) rootFd_ = entry::openRootDir(root.c_str());
  refresh_.rootFd = rootFd_.get();
  refresh_.owner = self;
  refresh_.finished = finished;
  refresh_.start(busy);
}

bool CacheWriteWork::start() {
  auto giveUp = [&] {
    lock.reset();
    return true;
  };
  if (stopped()) return giveUp();

  if (imageLength < kHeaderSize || !validMagic(image)) return giveUp();
  CacheCounts counts = CacheCounts::of(image);
  if (!counts.withinLimits() || imageLength < counts.bodyOffset() + counts.bodySize()) {
    return giveUp();
  }
  target_ = image;
  if (fileList != nullptr && fileListLength > 0) {
    // Even when the image already holds that list: a cache with an empty path is one that
    // every open refuses.
    if (holdsEmptyPath(fileList, fileListLength)) {
      error = "cacheWrite: failed to build dataBuf";
      return giveUp();
    }
    if (!listNamesImagePaths(fileList, fileListLength, fileCount, ImageView::of(image))) {
      if (!rebuildForFileList(image, counts)) return giveUp();
      target_ = rebuilt_.get();
    }
  }

  ImageView view = ImageView::of(target_);
  uint32_t busy = 0;
  for (uint32_t i = 0; i < view.count && busy < 32; ++i) {
    if (view.entry(i).mark() != kMarkCurrent) ++busy;
  }
  if (busy == 0) {
    if (!refreshOnly) store();
    return true;
  }
  if (stopped()) return giveUp();

  startRefresh(view, RefreshRule::ByMark, busy, this, &CacheWriteWork::afterRefresh);
  return false;
}

void CacheWriteWork::afterRefresh(void* self) {
  auto* w = static_cast<CacheWriteWork*>(self);
  if (!w->refreshOnly) {
    if (w->stopped()) {
      w->lock.reset();
    } else {
      w->store();
    }
  }
  w->done(w->owner);
}

void CacheWriteWork::store() {
  // A path list that no open accepts would make a file that every later open refuses.
  ImageView view = ImageView::of(target_);
  if (view.count != 0 && !storedPathsValid(view)) {
    lock.reset();
    return;
  }
  written = storeImage(target_, compressed, uncompressed, lock, &statHash);
}

// The image for a new path list: each path that the old image also has keeps its old entry,
// marked Pending so that the refresh stats it again; the others are new. Both lists are in
// ascending byte order, so one merge pass pairs them.
bool CacheWriteWork::rebuildForFileList(uint8_t* old, const CacheCounts& k) {
  CacheImage fresh = buildFreshImage(fileList, fileListLength, fileCount, k.compressedCount,
                                     k.compressedBytes, k.uncompressedCount, k.uncompressedBytes);
  if (!fresh) {
    error = "cacheWrite: failed to build dataBuf";
    return false;
  }
  rebuilt_ = std::move(fresh.bytes);
  uint8_t* image = rebuilt_.get();
  std::memcpy(image + kVersion, old + kVersion, 4);
  std::memcpy(image + kFingerprint, old + kFingerprint, 16);
  std::memcpy(image + kUserHeader, old + kUserHeader, 32);

  ImageView from = ImageView::of(old);
  ImageView to = ImageView::of(image);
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
      std::memcpy(entry.bytes(), from.entry(i).bytes(), kEntrySize);
      entry.setWord0(entry.inode() | kMarkPending);
      ++i;
      ++j;
    }
  }
  // The store replaces both payloads with the call's lists; until then the image keeps its own.
  std::memcpy(image + kHeaderSize, old + kHeaderSize, k.bodyOffset() - kHeaderSize);
  size_t offsets = 4 * size_t{k.compressedCount};
  std::memcpy(to.entries + kEntrySize * size_t{to.count},
              from.entries + kEntrySize * size_t{from.count}, offsets);
  if (k.compressedCount != 0) {
    std::memcpy(const_cast<uint8_t*>(to.pathData) + to.pathBytes, from.pathData + from.pathBytes,
                k.compressedBytes);
  }
  return true;
}

}  // namespace tarvik
