// The floor for small-input calls: a Node-API module whose `empty` function is called with
// the same two arguments as digestBufferTo and returns at once. `typedArrays` does only the
// Node-API work that any function reading two typed arrays must do (the arguments, then the
// data pointer and length of each) and returns the second: what is left above it is ours.
// `lineOffset` tells where a typed array's bytes start within a 64-byte cache line, so that the
// digest benchmark can place its inputs there. Raw Node-API, no wrapper; bench only.
#include "bench_module.h"

#include <cstdint>

namespace {

napi_value empty(napi_env, napi_callback_info) {
  return nullptr;
}

napi_value typedArrays(napi_env env, napi_callback_info info) {
  size_t argc = 6;
  napi_value argv[6];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  void* data[2] = {nullptr, nullptr};
  size_t length[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    napi_get_typedarray_info(env, argv[i], nullptr, &length[i], &data[i], nullptr, nullptr);
  }
  if (length[1] >= 1 && length[0] >= 1)
    static_cast<char*>(data[1])[0] = static_cast<char*>(data[0])[0];
  return argv[1];
}

napi_value lineOffset(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
  void* data = nullptr;
  napi_get_typedarray_info(env, arg, nullptr, nullptr, &data, nullptr, nullptr);
  napi_value result = nullptr;
  napi_create_uint32(env, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data) % 64), &result);
  return result;
}

void init(napi_env env, napi_value exports) {
  bench::define(env, exports, "empty", &empty);
  bench::define(env, exports, "typedArrays", &typedArrays);
  bench::define(env, exports, "lineOffset", &lineOffset);
}

}  // namespace

TARVIK_BENCH_MODULE(init)
