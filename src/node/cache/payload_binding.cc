#include "node/cache/payload_binding.h"

#include <new>
#include <string>

#include "cache/format.h"
#include "node/js.h"

namespace tarvik {

bool PayloadList::build(napi_env env, napi_value list, const char* name, const char* outOfMemory) {
  auto fail = [&](napi_value (*raise)(napi_env, const char*), const char* before,
                  const char* after) {
    items_.reset();
    refs_.reset();
    count_ = 0;
    raise(env, (std::string("FileHashCache: ") + before + name + after).c_str());
    return false;
  };

  // Only a list that is none, or empty, stores no items. A Node-API call that fails (as they
  // do while the environment stops) leaves the list unread, and a write must not store an
  // empty payload in its place.
  auto unreadable = [&] {
    items_.reset();
    refs_.reset();
    count_ = 0;
    js::throwLast(env);
    return false;
  };
  bool isArray = false;
  uint32_t length = 0;
  if (napi_is_array(env, list, &isArray) != napi_ok) return unreadable();
  if (!isArray) return true;
  if (napi_get_array_length(env, list, &length) != napi_ok) return unreadable();
  if (length == 0) return true;
  // A longer list would make a file that every reader refuses, after a write that succeeded.
  if (length > format::kMaxCount) return fail(js::throwRange, "too many ", " payload items");

  items_.reset(static_cast<PayloadItem*>(std::malloc(sizeof(PayloadItem) * length)));
  refs_.reset(new (std::nothrow) InputRef[length]);
  if (!items_ || !refs_) {
    items_.reset();
    refs_.reset();
    js::throwError(env, outOfMemory);
    return false;
  }
  uint64_t total = 0;
  for (uint32_t k = 0; k < length; ++k) {
    napi_value item = nullptr;
    if (napi_get_element(env, list, k, &item) != napi_ok) return unreadable();
    bool typed = false;
    if (napi_is_typedarray(env, item, &typed) != napi_ok) return unreadable();
    if (!typed) return fail(js::throwType, "", " payload items must be Uint8Array");
    refs_[k] = InputRef(env, item);
    if (InputRef::anyFailed(env, {&refs_[k]})) {
      items_.reset();
      refs_.reset();
      return false;
    }
    uint64_t bytes = js::byteLength(env, item);
    // An item whose memory could not be pinned would be stored as other bytes, or none.
    if (bytes != 0 && refs_[k].data() == nullptr) return unreadable();
    items_[k] = {refs_[k].data(), bytes};
    total += bytes;
    if (total > format::kMaxBytes) {
      return fail(js::throwRange, "total ", " payload size exceeds 128 MiB");
    }
  }
  count_ = length;
  return true;
}

}  // namespace tarvik
