// The synchronous stream exports: allocate, reset, feed, digest, clone and inspect a
// StreamState held by JavaScript. All of them run on the JavaScript thread.
#include <cstdlib>
#include <cstring>

#include "node/exports.h"
#include "node/hash/stream_binding.h"
#include "node/js.h"

namespace tarvik {
namespace stream {

StreamState* peek(napi_env env, napi_value value) {
  // Only an ArrayBuffer: a SharedArrayBuffer's bytes could be changed by another thread between
  // the checks and their use (and newer Node-API releases hand out its data like an
  // ArrayBuffer's, so it must be told apart first).
  bool isArrayBuffer = false;
  if (napi_is_arraybuffer(env, value, &isArrayBuffer) != napi_ok || !isArrayBuffer) return nullptr;
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_arraybuffer_info(env, value, &data, &length) != napi_ok) return nullptr;
  if (length != kStreamStateBytes) return nullptr;
  StreamState* state = placeStreamState(data, length);
  if (state == nullptr || !state->wellFormed()) return nullptr;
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
  original_ = state;
  std::memcpy(work_.hash, state->hash, sizeof work_.hash);
  work_.markIdle();
  held_ = true;
  state->markBusy();
  return true;
}

void BusyHold::release() {
  if (!held_) return;
  held_ = false;
  // Its own scope: a task dropped at teardown is destroyed outside any callback.
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env_, &scope) != napi_ok) return;
  napi_value value = nullptr;
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_reference_value(env_, ref_, &value) == napi_ok && value != nullptr &&
      napi_get_arraybuffer_info(env_, value, &data, &length) == napi_ok) {
    StreamState* state = placeStreamState(data, length);
    if (state == original_ && length == kStreamStateBytes && state->busy()) {
      std::memcpy(state->hash, work_.hash, sizeof state->hash);
      state->markIdle();
    }
  }
  napi_close_handle_scope(env_, scope);
}

void BusyHold::reset() {
  release();
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  ref_ = nullptr;
  original_ = nullptr;
}

}  // namespace stream

Napi::Value streamAllocState(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  void* data = nullptr;
  napi_value buffer = nullptr;
  // An ArrayBuffer, not native memory behind an external: the collector knows its size and
  // frees it like any buffer, even in a loop that never yields (an external's finalizer waits
  // for the loop to turn, so a loop making states kept every one of them).
  if (napi_create_arraybuffer(env, kStreamStateBytes, &data, &buffer) != napi_ok) {
    return Napi::Value(env, js::throwError(env, "streamAllocState: out of memory"));
  }
  if (initStreamState(data, kStreamStateBytes, streamSeed(js::u32(info, 0), js::u32(info, 1))) ==
      nullptr) {
    return Napi::Value(env, js::throwError(env, "streamAllocState: out of memory"));
  }
  return Napi::Value(env, buffer);
}

Napi::Value streamReset(const Napi::CallbackInfo& info) {
  StreamState* state = stream::fromValue(info.Env(), info[0]);
  if (state == nullptr) return Napi::Value();
  state->reset(streamSeed(js::u32(info, 1), js::u32(info, 2)));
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
