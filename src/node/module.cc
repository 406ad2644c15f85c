// Module entry: builds the environment's AddonData and fills the export object.
#include <cstring>
#include <new>

#include "node/addon.h"
#include "node/exports.h"
#include "node/js.h"
#include "os/os.h"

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

// Defined like the functions above, but not enumerable.
void defineHidden(napi_env env, napi_value exports, const char* name, ExportFn fn) {
  Napi::Function f = Napi::Function::New(env, fn);
  napi_property_descriptor d = {
      name,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      f,
      static_cast<napi_property_attributes>(napi_writable | napi_configurable),
      nullptr};
  if (napi_define_properties(env, exports, 1, &d) != napi_ok) js::throwLast(env);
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
#define TARVIK_DEFINE_HIDDEN(name) defineHidden(env, exports, #name, &name);
  TARVIK_SESSION_TABLE(TARVIK_DEFINE_HIDDEN)
#undef TARVIK_DEFINE_HIDDEN
#undef TARVIK_DEFINE_FUNCTION
#undef TARVIK_DEFINE_NUMBER
}

// Undoes a failed initialisation: what was made so far, newest first. The async handle, once
// initialised, belongs to the loop and is freed by its close callback.
void discard(napi_env env, AddonData* data, bool handleOpen) {
  if (data->resourceRef != nullptr) napi_delete_reference(env, data->resourceRef);
  if (data->asyncContext != nullptr) napi_async_destroy(env, data->asyncContext);
  uv_async_t* handle = data->asyncHandle;
  data->~AddonData();
  ::operator delete(data, std::align_val_t(alignof(AddonData)));
  if (handle == nullptr) return;
  if (handleOpen) {
    uv_close(reinterpret_cast<uv_handle_t*>(handle),
             [](uv_handle_t* h) { ::operator delete(reinterpret_cast<uv_async_t*>(h)); });
  } else {
    ::operator delete(handle);
  }
}

// Builds AddonData; returns the message of the failure, or null. Each load of the add-on gets
// a napi_env, and so an instance, of its own, even a second load into the same environment (a
// module registry reset): the two share nothing but the loop, on which their pins count for
// both (teardown.cc).
const char* initAddon(napi_env env) {
  auto* data = new (std::align_val_t(alignof(AddonData)), std::nothrow) AddonData();
  if (data == nullptr) return "tarvik: out of memory allocating AddonData";

  auto* handle = static_cast<uv_async_t*>(::operator new(sizeof(uv_async_t), std::nothrow));
  if (handle == nullptr) {
    discard(env, data, false);
    return "tarvik: out of memory allocating async handle";
  }
  memset(handle, 0, sizeof(uv_async_t));
  handle->data = data;
  data->asyncHandle = handle;

  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) {
    discard(env, data, false);
    return "tarvik: no event loop";
  }
  if (uv_async_init(loop, handle, &onCompletionsReady) != 0) {
    discard(env, data, false);
    return "tarvik: could not create the completion handle (uv_async_init)";
  }
  // An idle add-on never keeps the process alive; only pending tasks reference the handle.
  uv_unref(reinterpret_cast<uv_handle_t*>(handle));
  data->loop = loop;

  data->env = env;
  napi_value resource = nullptr;
  napi_value resourceName = nullptr;
  if (napi_create_object(env, &resource) != napi_ok ||
      napi_create_string_utf8(env, "tarvik", NAPI_AUTO_LENGTH, &resourceName) != napi_ok ||
      napi_async_init(env, resource, resourceName, &data->asyncContext) != napi_ok ||
      napi_create_reference(env, resource, 1, &data->resourceRef) != napi_ok) {
    discard(env, data, true);
    return "tarvik: could not create the async resource of its tasks";
  }
  if (napi_set_instance_data(env, data, nullptr, nullptr) != napi_ok) {
    discard(env, data, true);
    return "tarvik: could not set its instance data";
  }
  if (napi_add_async_cleanup_hook(env, &onEnvironmentCleanup, data, nullptr) != napi_ok) {
    // Without teardown the pool would outlive the environment: no instance at all instead.
    napi_set_instance_data(env, nullptr, nullptr, nullptr);
    discard(env, data, true);
    return "tarvik: could not register its environment cleanup hook";
  }
  joinLive(data);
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
  static const char here = 0;
  tarvik::os::pinLoadedImage(&here);
  const char* failure = tarvik::initAddon(env);
  if (failure != nullptr) napi_throw_error(env, nullptr, failure);
  tarvik::fillExports(env, exports);
  return exports;
}
}
