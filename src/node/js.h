// How every export reads its arguments, creates results and reports errors. Exports run on
// their environment's JavaScript thread only.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/free.h"

namespace tarvik {
void freeUnpinned(napi_env env, void* memory, size_t size, void (*release)(void*, size_t));
}

namespace tarvik::js {

// A typed array seen as bytes: the element count is taken as the byte count.
struct Bytes {
  uint8_t* data = nullptr;
  size_t length = 0;
};

// Lenient readers: a missing or wrongly typed argument leaves the default and raises nothing.
inline uint32_t u32(const Napi::CallbackInfo& info, size_t i, uint32_t def = 0) {
  uint32_t v = def;
  napi_get_value_uint32(info.Env(), info[i], &v);
  return v;
}
inline int32_t i32(const Napi::CallbackInfo& info, size_t i, int32_t def = 0) {
  int32_t v = def;
  napi_get_value_int32(info.Env(), info[i], &v);
  return v;
}
inline bool boolean(const Napi::CallbackInfo& info, size_t i, bool def) {
  bool v = def;
  napi_get_value_bool(info.Env(), info[i], &v);
  return v;
}

// A strictly read signed number: throws the Node-API TypeError when the value is not a number.
int32_t strictI32(const Napi::CallbackInfo& info, size_t i);

// A non-typed-array reads as an empty range, silently.
inline Bytes bytes(napi_env env, napi_value value) {
  Bytes b;
  void* data = nullptr;
  size_t length = 0;
  // No type out-parameter: Node-API finds the element type by testing each kind in turn, which
  // costs more than hashing a short input.
  if (napi_get_typedarray_info(env, value, nullptr, &length, &data, nullptr, nullptr) == napi_ok) {
    b.data = static_cast<uint8_t*>(data);
    b.length = length;
  }
  return b;
}

// A typed array that must be one: (data, element count), or, for any other value, the
// Node-API error thrown and false.
bool viewTypedArray(napi_env env, napi_value value, Bytes* bytes);

// True byte size of a typed array: element size times element count (0 for a non-array).
size_t byteLength(napi_env env, napi_value value);

inline bool isTypedArray(napi_env env, napi_value value) {
  bool result = false;
  napi_is_typedarray(env, value, &result);
  return result;
}

// A whole string as UTF-8. A non-string throws the Node-API TypeError and yields "".
std::string utf8(napi_env env, napi_value value);

// A string read once, for hashing: short strings use the two fixed buffers, long ones the
// heap. `ok` is false when the heap buffer could not be had; the bytes are then empty.
struct StringBuffers {
  char first[8192];
  char second[65536];
};
struct StringBytes {
  const char* data = nullptr;
  size_t length = 0;
  bool ok = true;
  MallocPtr<char> heap;
};
StringBytes readStringOnce(napi_env env, napi_value value, StringBuffers& buffers);

// Throwing: each creates the error with no code, throws it and returns null, so an export can
// `return js::throwRange(env, "...")`.
napi_value throwError(napi_env env, const char* message);
napi_value throwType(napi_env env, const char* message);
napi_value throwRange(napi_env env, const char* message);
// Throws the error of the last failed Node-API call (a pending exception wins).
napi_value throwLast(napi_env env);

inline bool exceptionPending(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

// The value of the script `source`, run once per environment and kept in *slot until teardown
// (JavaScript thread). Null when it cannot be had. Nothing runs while an exception is pending,
// which stays the caller's; an exception the script itself raises is cleared.
napi_value runOnce(napi_env env, napi_ref* slot, const char* source);

// How adopted memory of `size` bytes goes back to where it came from.
using Release = void (*)(void* memory, size_t size);
inline void releaseMalloced(void* memory, size_t) {
  std::free(memory);
}

// A Buffer adopting `length` bytes at `data`; its finalizer releases them with `release` (once
// no task pins them). Until then the memory counts as the add-on's own, which tasks read in
// place. Releases `data` and throws the Node-API error when the Buffer cannot be made.
napi_value adopt(napi_env env, void* data, size_t length, Release release, napi_finalize finalize);
template <Release R>
napi_value adopt(napi_env env, void* data, size_t length) {
  return adopt(env, data, length, R, [](napi_env e, void* p, void* size) {
    freeUnpinned(e, p, reinterpret_cast<size_t>(size), R);
  });
}
// Memory from malloc.
inline napi_value adoptMalloced(napi_env env, void* data, size_t length) {
  return adopt<&releaseMalloced>(env, data, length);
}

}  // namespace tarvik::js
