/*
 * Turns JavaScript arguments into native values and native results or failures into JavaScript
 * ones, through raw Node-API calls. The readers report a bad value either by throwing through
 * throwLast or by returning an empty result, so a caller has to know which kind it uses. The throw
 * helpers return null at once and leave the exception pending, to surface when the export returns.
 * Two functions keep state between calls: runOnce in the caller's reference slot, adopt in the
 * environment's table of adopted blocks.
 */
#include "node/js.h"

#include "node/addon.h"

namespace tarvik::js {

// The returned number does not show a failure, so callers test exceptionPending afterwards, as
// streamAddFilesParallel does before it takes its paths.
int32_t strictI32(const Napi::CallbackInfo& info, size_t i) {
  // node-addon-api's conversion throws the Node-API error (number expected) for non-numbers.
  return info[i].As<Napi::Number>().Int32Value();
}

bool viewTypedArray(napi_env env, napi_value value, Bytes* bytes) {
  napi_typedarray_type type;
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok) {
    throwLast(env);
    return false;
  }
  // Written only on success. A Float64Array of 10 elements gives length 10 here, though it spans
  // 80 bytes; byteLength gives the 80.
  bytes->data = static_cast<uint8_t*>(data);
  bytes->length = length;
  return true;
}

size_t byteLength(napi_env env, napi_value value) {
  napi_typedarray_type type;
  size_t length = 0;
  if (napi_get_typedarray_info(env, value, &type, &length, nullptr, nullptr, nullptr) != napi_ok) {
    return 0;
  }
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      return length;
    case napi_int16_array:
    case napi_uint16_array:
      return length * 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      return length * 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      return length * 8;
    default:
      return 0;
  }
}

std::string utf8(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    throwLast(env);
    return std::string();
  }
  std::string s(length, '\0');
  // The capacity includes the terminating NUL, which lands in the slot std::string keeps past its
  // last character. Passing length alone would cut the end of the text.
  if (napi_get_value_string_utf8(env, value, s.data(), length + 1, &length) != napi_ok) {
    throwLast(env);
    return std::string();
  }
  s.resize(length);
  return s;
}

// The result may point into `buffers`, which must therefore outlive it; only a heap copy is owned
// by the result itself.
StringBytes readStringOnce(napi_env env, napi_value value, StringBuffers& buffers) {
  StringBytes out;
  out.data = buffers.first;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, buffers.first, sizeof buffers.first, &length) !=
      napi_ok) {
    return out;  // not a string: zero bytes
  }
  out.length = length;
  // Up to 8186 bytes the string surely fitted: a 4-byte sequence that does not fit is dropped
  // whole, so a cut can only happen within the last few bytes of the buffer.
  if (length <= sizeof buffers.first - 6) return out;
  // Lengths 8187 to 8191 leave open whether the string was cut, so it is measured: an exact size
  // of 8190 after reading 8190 means whole, 9000 means reading again from the start into a larger
  // buffer.
  size_t exact = 0;
  napi_get_value_string_utf8(env, value, nullptr, 0, &exact);
  if (exact == length) return out;
  char* target;
  size_t capacity;
  // One byte is kept for the NUL: 65535 bytes still fit the second buffer, 65536 go to the heap.
  if (exact <= sizeof buffers.second - 1) {
    target = buffers.second;
    capacity = sizeof buffers.second;
  } else {
    target = static_cast<char*>(std::malloc(exact + 1));
    if (target == nullptr) {
      out.length = 0;
      out.ok = false;
      return out;
    }
    out.heap.reset(target);
    capacity = exact + 1;
  }
  napi_get_value_string_utf8(env, value, target, capacity, &length);
  out.data = target;
  out.length = length;
  return out;
}

namespace {

using Creator = napi_status (*)(napi_env, napi_value, napi_value, napi_value*);

// Call with no exception pending: napi_throw would refuse while exceptionPending is true, which
// the test below treats as fatal.
napi_value throwWith(napi_env env, Creator create, const char* message) {
  Napi::HandleScope scope(env);
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      create(env, nullptr, text, &error) != napi_ok) {
    return throwLast(env);
  }
  napi_status status = napi_throw(env, error);
  // A terminating environment refuses every throw and has nobody left to catch one: only a
  // refusal for any other reason is fatal.
  if (status != napi_ok && !(status == napi_pending_exception && !exceptionPending(env))) {
    napi_fatal_error("Error::ThrowAsJavaScriptException", NAPI_AUTO_LENGTH, "napi_throw",
                     NAPI_AUTO_LENGTH);
  }
  return nullptr;
}

}  // namespace

napi_value throwError(napi_env env, const char* message) {
  return throwWith(env, napi_create_error, message);
}
napi_value throwType(napi_env env, const char* message) {
  return throwWith(env, napi_create_type_error, message);
}
napi_value throwRange(napi_env env, const char* message) {
  return throwWith(env, napi_create_range_error, message);
}

// Call straight after the failed call, since another Node-API call can replace the error
// information read here.
napi_value throwLast(napi_env env) {
  Napi::Error::New(env).ThrowAsJavaScriptException();
  return nullptr;
}

napi_value runOnce(napi_env env, napi_ref* slot, const char* source) {
  napi_value value = nullptr;
  if (exceptionPending(env)) return nullptr;
  if (*slot != nullptr) {
    return napi_get_reference_value(env, *slot, &value) == napi_ok ? value : nullptr;
  }
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      napi_run_script(env, text, &value) != napi_ok) {
    if (exceptionPending(env)) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return nullptr;
  }
  // Without a reference the value still serves this call, but the slot stays null and the next
  // call runs the script again.
  if (napi_create_reference(env, value, 1, slot) != napi_ok) *slot = nullptr;
  return value;
}

napi_value adopt(napi_env env, void* data, size_t length, Release release, napi_finalize finalize) {
  napi_value result = nullptr;
  // The hint carries the size, which tells the finalizer whether a pin covers the block.
  if (napi_create_external_buffer(env, length, data, finalize, reinterpret_cast<void*>(length),
                                  &result) != napi_ok) {
    // No Buffer exists to run the finalizer, so the block is released here; the caller gives up
    // ownership either way.
    release(data, length);
    return throwLast(env);
  }
  if (AddonData* owner = addonData(env); owner != nullptr && length != 0) {
    owner->adopted[reinterpret_cast<uintptr_t>(data)] = length;
  }
  return result;
}

}  // namespace tarvik::js
