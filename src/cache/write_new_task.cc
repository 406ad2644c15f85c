// cacheWriteNew on the pool: the lock, a fresh image for the path list, every file hashed,
// the store.
#include <cstring>

#include "cache/entry_engine.h"
#include "cache/lock.h"
#include "cache/write.h"

namespace tarvik {

bool CacheWriteNewWork::start() {
  auto giveUp = [&] {
    lock.reset();
    return true;
  };
  if (stopped()) return giveUp();
  if (lock.fd() < 0) {
    if (!lockTried) lock = lockExclusive(cachePath, lockTimeoutMs, cancel);
    if (lock.fd() < 0) return true;
  }
  // An empty path would make a cache that no open accepts.
  if (fileCount == 0 || !holdsEmptyPath(fileList, fileListLength)) {
    fresh_ = buildFreshImage(fileList, fileListLength, fileCount, 0, 0, 0, 0);
  }
  if (!fresh_.bytes) {
    error = "CacheWriteNew: failed to build dataBuf";
    return giveUp();
  }
  uint8_t* image = fresh_.bytes.get();
  std::memcpy(image + format::kUserHeader, userHeader, sizeof userHeader);
  storeU32(image + format::kVersion, version);
  if (hasFingerprint) std::memcpy(image + format::kFingerprint, fingerprint, sizeof fingerprint);

  ImageView view = ImageView::of(image);
  if (view.count == 0) {
    store();
    return true;
  }
  if (stopped()) return giveUp();
  startRefresh(view, RefreshRule::AllNew, view.count, this, &CacheWriteNewWork::afterRefresh);
  return false;
}

void CacheWriteNewWork::afterRefresh(void* self) {
  auto* w = static_cast<CacheWriteNewWork*>(self);
  if (w->stopped()) {
    w->lock.reset();
  } else {
    w->store();
  }
  w->done(w->owner);
}

void CacheWriteNewWork::store() {
  written = storeImage(fresh_.bytes.get(), compressed, uncompressed, values, lock, &statHash);
}

}  // namespace tarvik
