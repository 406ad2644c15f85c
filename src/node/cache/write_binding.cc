// cacheWrite, cacheWriteNew and the cache class's cacheSessionWrite: arguments, the hand-over
// of a held lock and the settlement on the JavaScript thread; the work itself is cache/write.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cache/entry_engine.h"
#include "cache/format.h"
#include "cache/write.h"
#include "node/cache/cache_binding.h"
#include "node/cache/image_binding.h"
#include "node/cache/payload_binding.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {
namespace {

bool isNullish(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type == napi_undefined || type == napi_null;
}

Napi::Value resolvedWith(napi_env env, double value) {
  return cache::resolvedPromise(env, Napi::Number::New(env, value));
}

// The root directory argument: its bytes up to the final NUL (byte length L gives L - 1
// bytes), and never past a NUL inside them, which would end the name for open() anyway.
std::string rootOf(napi_env env, napi_value value) {
  js::Bytes b = js::bytes(env, value);
  size_t length = js::byteLength(env, value);
  if (length == 0 || b.data == nullptr) return std::string();
  const char* text = reinterpret_cast<const char*>(b.data);
  return std::string(text, strnlen(text, length - 1));
}

// The parts every write task shares: the pinned state buffer, the cancel flag and the payload
// lists, and the settlement by `written`.
template <class Work>
class WriteTask : public cache::CacheTask {
 public:
  WriteTask(napi_env env, const cache::StateBuffer& state) : CacheTask(env, state) {
    work.cancel = &cancel;
    work.pool = addon != nullptr ? &addon->pool : nullptr;
    work.owner = this;
    work.done = &WriteTask::finish;
  }

  // Both payload lists, compressed first; false with the exception pending.
  bool takePayloads(napi_value compressed, napi_value uncompressed, const char* outOfMemory) {
    if (!compressed_.build(env, compressed, "compressed", outOfMemory) ||
        !uncompressed_.build(env, uncompressed, "uncompressed", outOfMemory)) {
      return false;
    }
    work.compressed = compressed_.view();
    work.uncompressed = uncompressed_.view();
    return true;
  }

  // Pins every lent image whose memory the pool will touch: the image, the lists, the payload
  // items. JavaScript thread, once the arguments are all taken.
  void pinImages() {
    pins_.pin(stateRef.data(), stateRef.length());
    for (const InputRef& ref : pinned) pins_.pin(ref.data(), ref.length());
    for (const PayloadList* list : {&compressed_, &uncompressed_}) {
      PayloadItems items = list->view();
      for (uint32_t k = 0; k < items.count; ++k)
        pins_.pin(items.items[k].data, items.items[k].length);
    }
  }

  Step Execute() override {
    // Once the refresh is under way the task may be settled and gone before start() returns.
    if (!work.start()) return Step::Pending;
    error = work.error;
    return Step::Done;
  }

  // The copied cache path, which outlives every use on the pool.
  const char* path() const { return cachePath.c_str(); }

  // The optional values argument: a typed array holding a value region, or nothing (null:
  // absent, undefined or null). False, with a TypeError pending, for anything else.
  bool takeValues(napi_value value, const char* who) {
    if (value == nullptr || isNullish(env, value)) return true;
    if (!js::isTypedArray(env, value)) {
      js::throwType(env, who);
      return false;
    }
    size_t length = 0;
    const uint8_t* data = cache::pinArray(env, value, &pinned[3], &length);
    if (InputRef::anyFailed(env, {&pinned[3]})) return false;
    work.values = ByteRange{data, length};
    return true;
  }

  // The values as the cache class gives them: each entry's u32 end (a Uint32Array) and the
  // bytes, made into one value region here. None when `ends` is not a typed array; false,
  // with the error pending, when no memory can be had.
  bool takeValueList(napi_value ends, napi_value data, const char* outOfMemory) {
    if (ends == nullptr || !js::isTypedArray(env, ends)) return true;
    js::Bytes e = js::bytes(env, ends);
    js::Bytes d = data != nullptr ? js::bytes(env, data) : js::Bytes{};
    size_t endBytes = js::byteLength(env, ends);
    size_t dataBytes = data != nullptr ? js::byteLength(env, data) : 0;
    ownedValues_.reset(static_cast<uint8_t*>(std::malloc(endBytes + dataBytes + 1)));
    if (!ownedValues_) {
      js::throwError(env, outOfMemory);
      return false;
    }
    if (endBytes > 0) std::memcpy(ownedValues_.get(), e.data, endBytes);
    if (dataBytes > 0) std::memcpy(ownedValues_.get() + endBytes, d.data, dataBytes);
    work.values = ByteRange{ownedValues_.get(), endBytes + dataBytes};
    return true;
  }

  Work work;
  InputRef pinned[4];  // the arrays the pool reads besides the state buffer (the last: values)

 protected:
  void settle(bool success) {
    uint8_t* state = stateNow();
    if (success && work.written && state != nullptr) {
      storeU64(state + state::kStatHashLow, work.statHash.low);
      storeU64(state + state::kStatHashHigh, work.statHash.high);
    }
    Resolve(Napi::Number::New(Env(), success ? 0 : -1));
  }

 private:
  static void finish(void* self) {
    auto* task = static_cast<WriteTask*>(self);
    task->error = task->work.error;
    task->Complete();
  }

  PayloadList compressed_;
  PayloadList uncompressed_;
  MallocPtr<uint8_t> ownedValues_;  // takeValueList's region
  cache::ImagePins pins_{addon};
};

class CacheWriteTask final : public WriteTask<CacheWriteWork> {
 public:
  using WriteTask::WriteTask;
  void OnOK() override {
    if (work.refreshOnly) return settle(true);
    settle(work.written);
  }
};

class CacheWriteNewTask final : public WriteTask<CacheWriteNewWork> {
 public:
  using WriteTask::WriteTask;

  Step Execute() override {
    if (work.lock.fd() < 0) {
      Step retry;
      if (!lockStepDone(wait_, LockWait::Goal::Exclusive, work.lockTimeoutMs, &retry)) {
        return retry;
      }
      work.lock = wait_.takeLock();
      work.lockTried = true;
    }
    return WriteTask::Execute();
  }

  void OnOK() override { settle(work.written); }

 private:
  LockWait wait_;
};

// What the class hands over besides the flat arguments: the values as a list (ends, data)
// and the header fields of the stored cache. The flat entries take them from the state buffer
// (cacheWriteNew) or the image (cacheWrite), and the values as one region.
struct SessionArgs {
  napi_value valueEnds = nullptr;
  napi_value valueData = nullptr;
};

napi_value arg(const Napi::CallbackInfo& info, size_t i) {
  return info.Length() > i ? static_cast<napi_value>(info[i]) : nullptr;
}

// cacheWrite once the state is known to be one and the image and root are typed arrays.
Napi::Value queueWrite(napi_env env, const cache::StateBuffer& state, int64_t calledNs,
                       napi_value image, napi_value list, napi_value rootValue,
                       napi_value compressed, napi_value uncompressed, napi_value values,
                       const SessionArgs* session) {
  auto task = std::make_unique<CacheWriteTask>(env, state);
  CacheWriteWork& w = task->work;
  w.image = const_cast<uint8_t*>(cache::pinArray(env, image, &task->pinned[0], &w.imageLength));
  if (list != nullptr && js::isTypedArray(env, list)) {
    w.fileList = cache::pinArray(env, list, &task->pinned[1], &w.fileListLength);
  }
  task->pinned[2] = InputRef(env, rootValue);
  if (InputRef::anyFailed(env, {&task->pinned[0], &task->pinned[1], &task->pinned[2]})) {
    return Napi::Value();
  }
  w.root = rootOf(env, rootValue);
  if (!entry::rootFits(w.root.data(), w.root.size())) return resolvedWith(env, -1);
  if (!task->takePayloads(compressed, uncompressed, "cacheWrite: out of memory")) {
    return Napi::Value();
  }
  if (session != nullptr ? !task->takeValueList(session->valueEnds, session->valueData,
                                                "cacheWrite: out of memory")
                         : !task->takeValues(values, "cacheWrite: values must be a Uint8Array")) {
    return Napi::Value();
  }

  w.fileCount = loadU32(state.data + state::kFileCount);
  w.refreshOnly = (loadU32(state.data + state::kWriteFlags) & state::kRefreshOnly) != 0;
  if (w.refreshOnly) {
    w.beganNs = cache::heldLockBeganNs(addonData(env), state.data);
  } else {
    w.lock = cache::takeHeldLock(addonData(env), state.data);
    w.beganNs = w.lock.beganNs();
  }
  if (w.beganNs == 0) w.beganNs = calledNs;
  task->pinImages();
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

// cacheWriteNew once the state is known to be one and the list and root are typed arrays.
Napi::Value queueWriteNew(napi_env env, const cache::StateBuffer& state, int64_t calledNs,
                          napi_value list, napi_value rootValue, napi_value compressed,
                          napi_value uncompressed, bool useHeldLock, napi_value values,
                          const SessionArgs* session) {
  auto task = std::make_unique<CacheWriteNewTask>(env, state);
  CacheWriteNewWork& w = task->work;
  w.fileList = cache::pinArray(env, list, &task->pinned[0], &w.fileListLength);
  task->pinned[1] = InputRef(env, rootValue);
  if (InputRef::anyFailed(env, {&task->pinned[0], &task->pinned[1]})) return Napi::Value();
  w.root = rootOf(env, rootValue);
  if (!entry::rootFits(w.root.data(), w.root.size())) return resolvedWith(env, -1);
  if (!task->takePayloads(compressed, uncompressed, "cacheWriteNew: out of memory")) {
    return Napi::Value();
  }
  if (session != nullptr
          ? !task->takeValueList(session->valueEnds, session->valueData,
                                 "cacheWriteNew: out of memory")
          : !task->takeValues(values, "cacheWriteNew: values must be a Uint8Array")) {
    return Napi::Value();
  }

  const uint8_t* s = state.data;
  w.fileCount = loadU32(s + state::kFileCount);
  w.version = loadU32(s + state::kVersion);
  std::memcpy(w.fingerprint, s + state::kFingerprint, sizeof w.fingerprint);
  static constexpr uint8_t kNone[16] = {};
  w.hasFingerprint = std::memcmp(w.fingerprint, kNone, sizeof kNone) != 0;
  w.lockTimeoutMs = static_cast<int32_t>(loadU32(s + state::kLockTimeoutMs));
  std::memcpy(w.userHeader, s + state::kUserHeader, sizeof w.userHeader);
  w.cachePath = task->path();

  if (useHeldLock) w.lock = cache::takeHeldLock(addonData(env), state.data);
  // A lock taken for this cache (create's lock-only open) dates the build from that call.
  w.beganNs = w.lock.beganNs() != 0 ? w.lock.beganNs() : calledNs;
  task->pinImages();
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

// Copies `length` bytes of the typed array `value` (when it is one, of exactly that length)
// to `out`; zeros otherwise.
void fixedBytes(napi_env env, napi_value value, uint8_t* out, size_t length) {
  std::memset(out, 0, length);
  if (value == nullptr || !js::isTypedArray(env, value)) return;
  js::Bytes b = js::bytes(env, value);
  size_t have = std::min(js::byteLength(env, value), length);
  if (b.data != nullptr && have > 0) std::memcpy(out, b.data, have);
}

// The state of a flat write called with at least `count` arguments, those at `a` and `b`
// typed arrays; no state otherwise (the write then resolves -1).
cache::StateBuffer flatWriteState(const Napi::CallbackInfo& info, size_t count, size_t a,
                                  size_t b) {
  napi_env env = info.Env();
  cache::StateBuffer state = cache::stateBufferArg(info);
  if (!state || info.Length() < count || !js::isTypedArray(env, info[a]) ||
      !js::isTypedArray(env, info[b])) {
    return cache::StateBuffer();
  }
  return state;
}

}  // namespace

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  const int64_t calledNs = fileClockNs();
  napi_env env = info.Env();
  cache::StateBuffer state = flatWriteState(info, 6, 1, 3);
  if (!state) return resolvedWith(env, -1);
  return queueWrite(env, state, calledNs, info[1], info[2], info[3], info[4], info[5], arg(info, 6),
                    nullptr);
}

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
  const int64_t calledNs = fileClockNs();
  napi_env env = info.Env();
  cache::StateBuffer state = flatWriteState(info, 5, 1, 2);
  if (!state) return resolvedWith(env, -1);
  bool useHeldLock = false;
  napi_value flag = nullptr;
  if (info.Length() >= 6 && napi_coerce_to_bool(env, info[5], &flag) == napi_ok) {
    napi_get_value_bool(env, flag, &useHeldLock);
  }
  return queueWriteNew(env, state, calledNs, info[1], info[2], info[3], info[4], useHeldLock,
                       arg(info, 6), nullptr);
}

// (state, image, fileList, fileCount, rootDir, compressed, uncompressed, valueEnds, valueData,
// version, fingerprint, userHeader): the cache class's write through the lock its open took.
// The stored header gets the version, fingerprint (16 bytes, none when not given) and user
// header (up to 32 bytes) given here, never ones read from the file: a cache stored under a
// foreign fingerprint would otherwise never match again. `image` is what cacheSessionOpen
// resolved with, or null for a new cache (after cacheSessionLock); a list of no files where
// the image has entries is a new cache too. `valueEnds` (a Uint32Array, one end per listed
// file) and `valueData` are the files' values, or null.
Napi::Value cacheSessionWrite(const Napi::CallbackInfo& info) {
  const int64_t calledNs = fileClockNs();
  napi_env env = info.Env();
  cache::StateBuffer state = cache::stateBufferArg(info);
  napi_value image = arg(info, 1);
  napi_value list = arg(info, 2);
  napi_value root = arg(info, 4);
  if (!state || list == nullptr || root == nullptr || !js::isTypedArray(env, list) ||
      !js::isTypedArray(env, root)) {
    return resolvedWith(env, -1);
  }
  uint8_t* s = state.data;
  uint32_t fileCount = info.Length() >= 4 ? js::u32(info, 3) : 0;
  storeU32(s + state::kFileCount, fileCount);
  storeU32(s + state::kWriteFlags, 0);
  storeU32(s + state::kVersion, info.Length() >= 10 ? js::u32(info, 9) : 0);
  fixedBytes(env, arg(info, 10), s + state::kFingerprint, 16);
  fixedBytes(env, arg(info, 11), s + state::kUserHeader, 32);
  SessionArgs session{arg(info, 7), arg(info, 8)};

  js::Bytes img = image != nullptr ? js::bytes(env, image) : js::Bytes{};
  size_t imageLength = image != nullptr ? js::byteLength(env, image) : 0;
  if (img.data == nullptr || imageLength < format::kHeaderSize) {
    return queueWriteNew(env, state, calledNs, list, root, arg(info, 5), arg(info, 6), true,
                         nullptr, &session);
  }
  std::memcpy(img.data + format::kVersion, s + state::kVersion, 4);
  std::memcpy(img.data + format::kFingerprint, s + state::kFingerprint, 16);
  std::memcpy(img.data + format::kUserHeader, s + state::kUserHeader, 32);
  if (fileCount == 0 && loadU32(img.data + format::kEntryCount) > 0) {
    return queueWriteNew(env, state, calledNs, list, root, arg(info, 5), arg(info, 6), true,
                         nullptr, &session);
  }
  return queueWrite(env, state, calledNs, image, list, root, arg(info, 5), arg(info, 6), nullptr,
                    &session);
}

}  // namespace tarvik
