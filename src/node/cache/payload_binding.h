// The two payload arguments of the cache writes, taken from JavaScript. JavaScript thread only:
// a list is built in the export and destroyed with its task; pool threads see its view.
#pragma once

#include <napi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cache/store.h"
#include "node/task.h"

namespace tarvik {

class PayloadList {
 public:
  PayloadItems view() const { return {items_.get(), count_}; }

  // Takes the items of `list`: undefined, null, a non-array or an empty array is an empty
  // list. `name` ("compressed" or "uncompressed") goes into the messages, `outOfMemory` is the
  // calling export's own. False, with the exception pending, when the list cannot be stored:
  // - an item that is not a typed array: TypeError "FileHashCache: <name> payload items must
  //   be Uint8Array";
  // - items totalling over 128 MiB: RangeError "FileHashCache: total <name> payload size
  //   exceeds 128 MiB";
  // - more items than the format can hold: RangeError "FileHashCache: too many <name> payload
  //   items";
  // - no memory for the item table: Error `outOfMemory`;
  // - the list or an item could not be read (a failed Node-API call, as while the environment
  //   stops): that call's error. Never an empty list in its place.
  bool build(napi_env env, napi_value list, const char* name, const char* outOfMemory);

 private:
  MallocPtr<PayloadItem[]> items_;
  std::unique_ptr<InputRef[]> refs_;  // pins each item's memory until the task is destroyed
  uint32_t count_ = 0;
};

}  // namespace tarvik
