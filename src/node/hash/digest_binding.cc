// digestBufferTo, digestBufferRangeTo, digestStringTo: synchronous one-shot digests written
// into the caller's Uint8Array. The common path allocates nothing and creates no JS value.
// digestHex: the same digest as its 32 hex digits, a new string.
#include "hash/digest.h"
#include "node/exports.h"
#include "node/js.h"

namespace tarvik {
namespace {

Napi::Value failOutputRange(napi_env env, const char* name) {
  hash::OutputRangeMessage message(name);
  js::throwRange(env, message.text);
  return Napi::Value();
}

}  // namespace

Napi::Value digestBufferTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes input = js::bytes(env, info[0]);
  Napi::Value outValue = info[1];
  js::Bytes out = js::bytes(env, outValue);
  uint32_t outOffset = info.Length() >= 3 ? js::u32(info, 2) : 0;
  if (!hash::digestFits(out.length, outOffset)) return failOutputRange(env, "digestBufferTo");
  hash::digestTo(input.data, input.length, out.data + outOffset);
  return outValue;
}

Napi::Value digestBufferRangeTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes input = js::bytes(env, info[0]);
  uint32_t offset = js::u32(info, 1);
  uint32_t length = js::u32(info, 2);
  Napi::Value outValue = info[3];
  js::Bytes out = js::bytes(env, outValue);
  uint32_t outOffset = info.Length() >= 5 ? js::u32(info, 4) : 0;
  if (!hash::rangeFits(input.length, offset, length)) {
    js::throwRange(env, "digestBufferRangeTo: offset + length exceeds buffer size");
    return Napi::Value();
  }
  if (!hash::digestFits(out.length, outOffset)) return failOutputRange(env, "digestBufferRangeTo");
  hash::digestTo(input.data + offset, length, out.data + outOffset);
  return outValue;
}

Napi::Value digestStringTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  Napi::Value outValue = info[1];
  js::Bytes out = js::bytes(env, outValue);
  uint32_t outOffset = info.Length() >= 3 ? js::u32(info, 2) : 0;
  if (!hash::digestFits(out.length, outOffset)) return failOutputRange(env, "digestStringTo");
  js::StringBuffers buffers;
  js::StringBytes text = js::readStringOnce(env, info[0], buffers);
  // Hashing the empty string in place of a string we could not hold would hand the caller a
  // digest of something else.
  if (!text.ok) {
    js::throwError(env, "digestStringTo: out of memory");
    return Napi::Value();
  }
  hash::digestTo(text.data, text.length, out.data + outOffset);
  return outValue;
}

// One call for what a digest as hex would otherwise take three for (hash into a buffer, then
// a string made from it): the string is made here, from the 32 digits.
Napi::Value digestHex(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  uint8_t digest[hash::kDigestSize];
  napi_valuetype type = napi_undefined;
  napi_typeof(env, info[0], &type);
  if (type == napi_string) {
    js::StringBuffers buffers;
    js::StringBytes text = js::readStringOnce(env, info[0], buffers);
    if (!text.ok) {
      js::throwError(env, "digestHex: out of memory");
      return Napi::Value();
    }
    hash::digestTo(text.data, text.length, digest);
  } else {
    js::Bytes input = js::bytes(env, info[0]);
    uint32_t offset = info.Length() >= 2 ? js::u32(info, 1) : 0;
    if (offset > input.length) {
      js::throwRange(env, "digestHex: offset + length exceeds buffer size");
      return Napi::Value();
    }
    uint32_t length = static_cast<uint32_t>(input.length - offset);
    if (info.Length() >= 3) length = js::u32(info, 2);
    if (!hash::rangeFits(input.length, offset, length)) {
      js::throwRange(env, "digestHex: offset + length exceeds buffer size");
      return Napi::Value();
    }
    hash::digestTo(input.data + offset, length, digest);
  }
  char hex[2 * hash::kDigestSize];
  hash::toHex(digest, hex);
  napi_value result = nullptr;
  if (napi_create_string_latin1(env, hex, sizeof hex, &result) != napi_ok) {
    return Napi::Value(env, js::throwLast(env));
  }
  return Napi::Value(env, result);
}

}  // namespace tarvik
