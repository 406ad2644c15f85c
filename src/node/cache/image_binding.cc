#include "node/cache/image_binding.h"

#include <algorithm>
#include <cstdlib>

#include "node/js.h"

namespace tarvik::cache {
namespace {

// Only a torn-down environment frees an image that a task still holds: every task is made to
// end (cancelled, and the pool stopped, which runs what is queued and joins every worker), as
// teardown is about to do anyway, before the memory goes.
void quiesce(AddonData* data) {
  for (CancelFlag* f = data->cancelFlags; f != nullptr; f = f->next) {
    f->own.store(1, std::memory_order_relaxed);
  }
  data->pool.stop();
}

// An image collected while a task reads it in place through an InputRef (its Buffer was
// detached and the new owner collected) is freed once that task is gone, as any adopted block.
void freeLentImage(napi_env env, void* bytes, void*) {
  size_t length = 0;
  if (AddonData* data = addonData(env)) {
    auto found = data->lentImages.find(reinterpret_cast<uintptr_t>(bytes));
    if (found != data->lentImages.end()) {
      length = found->second.length;
      if (found->second.pins > 0 && !pinnedByInput(data, bytes, length)) quiesce(data);
      data->lentImages.erase(found);
    }
  }
  freeUnpinned(env, bytes, length, &js::releaseMalloced);
}

}  // namespace

napi_value lendImage(napi_env env, uint8_t* bytes, size_t length) {
  napi_value result = nullptr;
  if (napi_create_external_buffer(env, length, bytes, &freeLentImage, nullptr, &result) !=
      napi_ok) {
    std::free(bytes);
    return js::throwLast(env);
  }
  if (AddonData* data = addonData(env)) {
    data->lentImages[reinterpret_cast<uintptr_t>(bytes)] = LentImage{length, 0};
  }
  return result;
}

void ImagePins::pin(const void* bytes, size_t length) {
  if (data_ == nullptr || data_->lentImages.empty() || bytes == nullptr) return;
  auto at = reinterpret_cast<uintptr_t>(bytes);
  auto next = data_->lentImages.upper_bound(at);
  if (next == data_->lentImages.begin()) return;
  auto holder = std::prev(next);
  if (at + length > holder->first + holder->second.length) return;
  if (std::find(keys_.begin(), keys_.end(), holder->first) != keys_.end()) return;
  keys_.push_back(holder->first);
  holder->second.pins++;
}

ImagePins::~ImagePins() {
  if (data_ == nullptr) return;
  for (uintptr_t key : keys_) {
    // Gone when teardown freed it already.
    auto found = data_->lentImages.find(key);
    if (found != data_->lentImages.end()) found->second.pins--;
  }
}

}  // namespace tarvik::cache
