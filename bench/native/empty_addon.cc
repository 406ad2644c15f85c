// The floor for small-input calls: a Node-API module whose one function is called with the
// same two arguments as digestBufferTo and returns at once. Raw Node-API, no wrapper; bench only.
#include <node_api.h>

namespace {

napi_value empty(napi_env, napi_callback_info) {
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return 8;
}

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  napi_value fn = nullptr;
  napi_create_function(env, "empty", NAPI_AUTO_LENGTH, &empty, nullptr, &fn);
  napi_set_named_property(env, exports, "empty", fn);
  return exports;
}
