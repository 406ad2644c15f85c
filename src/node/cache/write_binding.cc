// cacheWrite and cacheWriteNew: arguments, the hand-over of a held lock and the settlement on
// the JavaScript thread; the work itself is cache/write.h.
#include <cstring>
#include <memory>
#include <string>

#include "cache/entry_engine.h"
#include "cache/write.h"
#include "node/cache/cache_binding.h"
#include "node/cache/image_binding.h"
#include "node/cache/payload_binding.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {
namespace {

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

  // The optional values argument at `index`: a typed array holding a value region, or nothing
  // (absent, undefined or null). False, with a TypeError pending, for anything else.
  bool takeValues(const Napi::CallbackInfo& info, size_t index, const char* who) {
    if (info.Length() <= index || info[index].IsUndefined() || info[index].IsNull()) return true;
    if (!js::isTypedArray(env, info[index])) {
      js::throwType(env, who);
      return false;
    }
    size_t length = 0;
    const uint8_t* data = cache::pinArray(env, info[index], &pinned[3], &length);
    if (InputRef::anyFailed(env, {&pinned[3]})) return false;
    work.values = ByteRange{data, length};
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

}  // namespace

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  const int64_t calledNs = fileClockNs();
  napi_env env = info.Env();
  cache::StateBuffer state = cache::stateBufferArg(info);
  if (!state || info.Length() < 6 || !js::isTypedArray(env, info[1]) ||
      !js::isTypedArray(env, info[3])) {
    return resolvedWith(env, -1);
  }
  auto task = std::make_unique<CacheWriteTask>(env, state);
  CacheWriteWork& w = task->work;
  w.image = const_cast<uint8_t*>(cache::pinArray(env, info[1], &task->pinned[0], &w.imageLength));
  if (js::isTypedArray(env, info[2])) {
    w.fileList = cache::pinArray(env, info[2], &task->pinned[1], &w.fileListLength);
  }
  task->pinned[2] = InputRef(env, info[3]);
  if (InputRef::anyFailed(env, {&task->pinned[0], &task->pinned[1], &task->pinned[2]})) {
    return Napi::Value();
  }
  w.root = rootOf(env, info[3]);
  if (!entry::rootFits(w.root.data(), w.root.size())) return resolvedWith(env, -1);
  if (!task->takePayloads(info[4], info[5], "cacheWrite: out of memory") ||
      !task->takeValues(info, 6, "cacheWrite: values must be a Uint8Array")) {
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

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
  const int64_t calledNs = fileClockNs();
  napi_env env = info.Env();
  cache::StateBuffer state = cache::stateBufferArg(info);
  if (!state || info.Length() < 5 || !js::isTypedArray(env, info[1]) ||
      !js::isTypedArray(env, info[2])) {
    return resolvedWith(env, -1);
  }
  auto task = std::make_unique<CacheWriteNewTask>(env, state);
  CacheWriteNewWork& w = task->work;
  w.fileList = cache::pinArray(env, info[1], &task->pinned[0], &w.fileListLength);
  task->pinned[1] = InputRef(env, info[2]);
  if (InputRef::anyFailed(env, {&task->pinned[0], &task->pinned[1]})) return Napi::Value();
  w.root = rootOf(env, info[2]);
  if (!entry::rootFits(w.root.data(), w.root.size())) return resolvedWith(env, -1);
  if (!task->takePayloads(info[3], info[4], "cacheWriteNew: out of memory") ||
      !task->takeValues(info, 6, "cacheWriteNew: values must be a Uint8Array")) {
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

  bool useHeldLock = false;
  napi_value flag = nullptr;
  if (info.Length() >= 6 && napi_coerce_to_bool(env, info[5], &flag) == napi_ok) {
    napi_get_value_bool(env, flag, &useHeldLock);
  }
  if (useHeldLock) w.lock = cache::takeHeldLock(addonData(env), state.data);
  // A lock taken for this cache (create's lock-only open) dates the build from that call.
  w.beganNs = w.lock.beganNs() != 0 ? w.lock.beganNs() : calledNs;
  task->pinImages();
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

}  // namespace tarvik
