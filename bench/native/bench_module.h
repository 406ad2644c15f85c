// What every bench-only Node-API module shares: a way to export a function, and the two entry
// points. Raw Node-API, no wrapper; never part of tarvik.node.
#pragma once

#include <node_api.h>

#include <cstdint>

namespace bench {

inline void define(napi_env env, napi_value exports, const char* name, napi_callback cb) {
  napi_value fn = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn);
  napi_set_named_property(env, exports, name, fn);
}

}  // namespace bench

// The module's entry points; `init(env, exports)` defines its functions on `exports`.
#define TARVIK_BENCH_MODULE(init)                                                                  \
  extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() { \
    return 8;                                                                                      \
  }                                                                                                \
  extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(            \
      napi_env env, napi_value exports) {                                                          \
    init(env, exports);                                                                            \
    return exports;                                                                                \
  }
