// The synchronous stream exports: allocate, reset, feed, digest, clone and inspect a
// StreamState held by JavaScript. All of them run on the JavaScript thread.
#include <cstdlib>
#include <cstring>

#include "node/exports.h"
#include "node/hash/stream_binding.h"
#include "node/js.h"

namespace tarvik {
namespace stream {
namespace {

// Marks externals made by streamAllocState. A tag, unlike a magic word inside the data, can be
// checked without reading the external's memory, so an external of any other origin (and any
// size) is rejected safely.
constexpr napi_type_tag kStreamTypeTag = {0x74617276696b5354ull, 0x58584833a1c0de17ull};

void freeState(napi_env, void* data, void*) {
  std::free(data);
}

}  // namespace

StreamState* peek(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_external) return nullptr;
  bool tagged = false;
  if (napi_check_object_type_tag(env, value, &kStreamTypeTag, &tagged) != napi_ok || !tagged) {
    return nullptr;
  }
  void* data = nullptr;
  if (napi_get_value_external(env, value, &data) != napi_ok || data == nullptr) return nullptr;
  auto* state = static_cast<StreamState*>(data);
  if (state->tag != StreamState::kIdle && state->tag != StreamState::kBusy) return nullptr;
  return state;
}

StreamState* fromValue(napi_env env, napi_value value, bool allowBusy) {
  StreamState* state = peek(env, value);
  if (state == nullptr) {
    js::throwType(env, kInvalidMessage);
    return nullptr;
  }
  if (!allowBusy && state->busy()) {
    js::throwError(env, kBusyMessage);
    return nullptr;
  }
  return state;
}

bool BusyHold::acquire(napi_env env, napi_value value) {
  reset();
  StreamState* state = fromValue(env, value);
  if (state == nullptr) return false;
  if (napi_create_reference(env, value, 1, &ref_) != napi_ok) {
    js::throwLast(env);
    return false;
  }
  env_ = env;
  state_ = state;
  held_ = true;
  state->markBusy();
  return true;
}

void BusyHold::reset() {
  release();
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  ref_ = nullptr;
  state_ = nullptr;
}

}  // namespace stream

Napi::Value streamAllocState(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StreamState* state = newStreamState(streamSeed(js::u32(info, 0), js::u32(info, 1)));
  if (state == nullptr) {
    return Napi::Value(env, js::throwError(env, "streamAllocState: out of memory"));
  }

  napi_value external = nullptr;
  if (napi_create_external(env, state, &stream::freeState, nullptr, &external) != napi_ok) {
    std::free(state);
    return Napi::Value(env, js::throwLast(env));
  }
  // From here the external owns the state: a failure leaves it to the collector.
  if (napi_type_tag_object(env, external, &stream::kStreamTypeTag) != napi_ok) {
    return Napi::Value(env, js::throwLast(env));
  }
  return Napi::Value(env, external);
}

Napi::Value streamReset(const Napi::CallbackInfo& info) {
  StreamState* state = stream::fromValue(info.Env(), info[0]);
  if (state == nullptr) return Napi::Value();
  xxh::reset(state->xxh(), streamSeed(js::u32(info, 1), js::u32(info, 2)));
  return info.Env().Undefined();
}

Napi::Value streamAddBuffer(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StreamState* state = stream::fromValue(env, info[0]);
  if (state == nullptr) return Napi::Value();
  js::Bytes data = js::bytes(env, info[1]);
  size_t offset = 0;
  size_t length = data.length;
  if (info.Length() >= 3) {
    offset = js::u32(info, 2);
    uint32_t wanted = 0;
    bool haveLength = info.Length() >= 4 && napi_get_value_uint32(env, info[3], &wanted) == napi_ok;
    if (haveLength) {
      if (wanted > data.length || offset > data.length - wanted) {
        return Napi::Value(
            env, js::throwRange(env, "streamAddBuffer: offset + length exceeds buffer size"));
      }
      length = wanted;
    } else {
      if (offset > data.length) {
        return Napi::Value(env, js::throwRange(env, "streamAddBuffer: offset exceeds buffer size"));
      }
      length = data.length - offset;
    }
  }
  state->update(data.data + offset, length);
  return info.Env().Undefined();
}

Napi::Value streamAddString(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StreamState* state = stream::fromValue(env, info[0]);
  if (state == nullptr) return Napi::Value();
  js::StringBuffers buffers;
  js::StringBytes s = js::readStringOnce(env, info[1], buffers);
  // Feeding nothing here would make the next digest silently wrong.
  if (!s.ok) return Napi::Value(env, js::throwError(env, "streamAddString: out of memory"));
  state->update(s.data, s.length);
  return info.Env().Undefined();
}

Napi::Value streamDigestTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StreamState* state = stream::fromValue(env, info[0]);
  if (state == nullptr) return Napi::Value();
  js::Bytes out = js::bytes(env, info[1]);
  size_t outOffset = info.Length() >= 3 ? js::u32(info, 2) : 0;
  if (outOffset > out.length || out.length - outOffset < 16) {
    return Napi::Value(
        env, js::throwRange(env, "streamDigestTo: offset + 16 exceeds output buffer size"));
  }
  xxh::storeDigest128(xxh::digest(state->xxh()), out.data + outOffset);
  return info[1];
}

Napi::Value streamIsBusy(const Napi::CallbackInfo& info) {
  StreamState* state = stream::fromValue(info.Env(), info[0], /*allowBusy=*/true);
  if (state == nullptr) return Napi::Value();
  return Napi::Boolean::New(info.Env(), state->busy());
}

Napi::Value streamClone(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StreamState* target = stream::fromValue(env, info[0]);
  if (target == nullptr) return Napi::Value();
  StreamState* source = stream::fromValue(env, info[1]);
  if (source == nullptr) return Napi::Value();
  // XXH3_copyState is a plain copy of the hashing bytes; the tags stay as they are.
  if (target != source) std::memcpy(target->hash, source->hash, sizeof target->hash);
  return info.Env().Undefined();
}

}  // namespace tarvik
