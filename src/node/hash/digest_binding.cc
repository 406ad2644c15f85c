// digestBufferTo, digestBufferRangeTo, digestStringTo: synchronous one-shot digests written
// into the caller's Uint8Array. The common path allocates nothing and creates no JS value.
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

}  // namespace tarvik
