// The floor for small-input calls: a Node-API module whose `empty` function is called with
// the same two arguments as digestBufferTo and returns at once. `typedArrays` does only the
// Node-API work that any function reading two typed arrays must do (the arguments, then the
// data pointer and length of each) and returns the second: what is left above it is ours.
// `lineOffset` tells where a typed array's bytes start within a 64-byte cache line, so that the
// digest limit can hash from the same place. Raw Node-API, no wrapper; bench only.
#include <node_api.h>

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

void define(napi_env env, napi_value exports, const char* name, napi_callback cb) {
  napi_value fn = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn);
  napi_set_named_property(env, exports, name, fn);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return 8;
}

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  define(env, exports, "empty", &empty);
  define(env, exports, "typedArrays", &typedArrays);
  define(env, exports, "lineOffset", &lineOffset);
  return exports;
}
