// cacheWrite on the pool: the image's checks, the rebuild for a new path list, the refresh
// pass and the store.
#include <cstring>

#include "cache/entry_engine.h"
#include "cache/folders.h"
#include "cache/relist.h"
#include "cache/write.h"

namespace tarvik {
namespace {

using namespace format;

bool validMagic(const uint8_t* header) {
  return std::memcmp(header + kMagic, "TVK", 3) == 0 && header[kMagic + 3] <= 1;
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
  refresh_.beganNs = beganNs;
  refresh_.folders = lock.folders();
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
      if (!rebuildForFileList(image)) return giveUp();
      target_ = rebuilt_.get();
    }
  }

  ImageView view = ImageView::of(target_);
  uint32_t busy = 0;
  for (uint32_t i = 0; i < view.count && busy < 32; ++i) {
    if (wantsRefresh(view.entry(i))) ++busy;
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
  written = storeImage(target_, compressed, uncompressed, values, lock, &statHash);
}

// The image for a new path list: the old entries of paths on both lists keep what the open
// learnt of them (relist.h), the others are new; the store replaces both payloads with the
// call's lists, and until then the image keeps its own.
bool CacheWriteWork::rebuildForFileList(uint8_t* old) {
  CacheImage fresh = relistImage(old, fileList, fileListLength, fileCount, EntryCarry::ForRefresh);
  if (!fresh) {
    error = "cacheWrite: failed to build dataBuf";
    return false;
  }
  rebuilt_ = std::move(fresh.bytes);
  return true;
}

}  // namespace tarvik
