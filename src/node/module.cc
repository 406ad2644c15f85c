// Module entry: builds the environment's AddonData and fills the export object.
#include <cstring>
#include <new>

#include "node/addon.h"
#include "node/exports.h"
#include "node/js.h"

namespace tarvik {
namespace {

void setProperty(napi_env env, napi_value exports, const char* name, napi_value value) {
  if (value == nullptr || napi_set_named_property(env, exports, name, value) != napi_ok) {
    js::throwLast(env);
  }
}

void defineFunction(napi_env env, napi_value exports, const char* name, ExportFn fn) {
  // Created without a name: the function's `name` is the empty string.
  Napi::Function f = Napi::Function::New(env, fn);
  setProperty(env, exports, name, f);
}

void defineNumber(napi_env env, napi_value exports, const char* name, double value) {
  napi_value v = nullptr;
  if (napi_create_double(env, value, &v) != napi_ok) {
    js::throwLast(env);
    return;
  }
  setProperty(env, exports, name, v);
}

void fillExports(napi_env env, napi_value exports) {
#define TARVIK_DEFINE_FUNCTION(name) defineFunction(env, exports, #name, &name);
#define TARVIK_DEFINE_NUMBER(name, value) defineNumber(env, exports, #name, value);
  TARVIK_EXPORT_TABLE(TARVIK_DEFINE_FUNCTION, TARVIK_DEFINE_NUMBER)
#undef TARVIK_DEFINE_FUNCTION
#undef TARVIK_DEFINE_NUMBER
}

// Builds AddonData; returns the message of the failure, or null.
const char* initAddon(napi_env env) {
  auto* data = new (std::align_val_t(alignof(AddonData)), std::nothrow) AddonData();
  if (data == nullptr) return "tarvik: out of memory allocating AddonData";

  auto* handle = static_cast<uv_async_t*>(::operator new(sizeof(uv_async_t), std::nothrow));
  if (handle == nullptr) {
    data->~AddonData();
    ::operator delete(data, std::align_val_t(alignof(AddonData)));
    return "tarvik: out of memory allocating async handle";
  }
  memset(handle, 0, sizeof(uv_async_t));

  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  handle->data = data;
  data->asyncHandle = handle;
  uv_async_init(loop, handle, &onCompletionsReady);
  // An idle add-on never keeps the process alive; only pending tasks reference the handle.
  uv_unref(reinterpret_cast<uv_handle_t*>(handle));

  data->env = env;
  napi_value resource = nullptr;
  napi_value resourceName = nullptr;
  napi_create_object(env, &resource);
  napi_create_string_utf8(env, "tarvik", NAPI_AUTO_LENGTH, &resourceName);
  napi_async_init(env, resource, resourceName, &data->asyncContext);
  napi_create_reference(env, resource, 1, &data->resourceRef);

  napi_set_instance_data(env, data, nullptr, nullptr);
  napi_add_async_cleanup_hook(env, &onEnvironmentCleanup, data, nullptr);
  return nullptr;
}

}  // namespace
}  // namespace tarvik

extern "C" {

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return 8;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  const char* failure = tarvik::initAddon(env);
  if (failure != nullptr) napi_throw_error(env, nullptr, failure);
  tarvik::fillExports(env, exports);
  return exports;
}
}
