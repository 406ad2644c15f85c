// cacheOpen: arguments in on the JavaScript thread, the open on the pool (cache/open_task.h),
// results out into the state buffer and the promise. The promise never rejects: every problem
// of an open is a status.
#include <cstring>
#include <memory>
#include <string>

#include "cache/entry_engine.h"
#include "cache/open_task.h"
#include "node/cache/cache_binding.h"
#include "node/cache/image_binding.h"
#include "node/exports.h"
#include "node/js.h"

namespace tarvik {
namespace {

// A new Buffer of 80 zero bytes: the image of an open that has none.
napi_value zeroImage(napi_env env) {
  napi_value result = nullptr;
  void* data = nullptr;
  if (napi_create_buffer(env, format::kHeaderSize, &data, &result) != napi_ok) {
    js::throwLast(env);
    return nullptr;
  }
  std::memset(data, 0, format::kHeaderSize);
  return result;
}

class CacheOpenTask final : public cache::CacheTask {
 public:
  CacheOpenTask(napi_env env, const cache::StateBuffer& state)
      : CacheTask(env, state), began_(fileClockNs()) {
    work.cancel = &cancel;
    work.request.cachePath = cachePath.c_str();
  }

  CacheOpenWork work;
  InputRef list;
  InputRef rootArray;
  InputRef hints;
  std::string root;

  Step Execute() override {
    if (work.lockStep(&addon->pool) == LockWait::Step::Retry) {
      return RetryAfter(work.lockRetryMs());
    }
    return work.start(&addon->pool, &CacheOpenTask::finished, this) ? Step::Done : Step::Pending;
  }

  void OnOK() override {
    uint8_t* s = stateNow();
    if (work.lockFailed) {
      if (s != nullptr) {
        storeU64(s + state::kStatHashLow, 0);
        storeU64(s + state::kStatHashHigh, 0);
        storeU32(s + state::kStatus, static_cast<uint32_t>(CacheStatus::LockFailed));
        storeU32(s + state::kLockHandle, static_cast<uint32_t>(-1));
        storeLockFault(s, work.lockFault);
      }
      if (napi_value zero = zeroImage(env)) Resolve(zero);
      return;
    }
    if (s != nullptr) {
      storeU32(s + state::kStatus, static_cast<uint32_t>(work.status));
      storeU32(s + state::kVersion, work.fileVersion);
      storeU64(s + state::kStatHashLow, work.statHash.low);
      storeU64(s + state::kStatHashHigh, work.statHash.high);
    }
    work.lock.setBeganNs(began_);
    cache::publishLock(addon, s, std::move(work.lock));
    napi_value result = nullptr;
    if (s != nullptr) storeU32(s + state::kOpenValueBytes, work.image ? work.valueBytes : 0);
    if (work.image) {
      size_t length = work.image.length + work.valueBytes + work.storedListBytes;
      result = cache::lendImage(env, work.image.bytes.release(), length);
    } else {
      result = zeroImage(env);
    }
    if (result != nullptr) Resolve(result);
  }

 private:
  static void finished(void* owner) { static_cast<CacheOpenTask*>(owner)->Complete(); }

  int64_t began_;  // when the caller asked: what it builds from is read after this
};

}  // namespace

Napi::Value cacheOpen(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  const size_t argc = info.Length();
  cache::StateBuffer st = cache::stateBufferArg(info);
  if (!st) return cache::resolvedPromise(env, zeroImage(env));
  if (argc < 3 || !js::isTypedArray(env, info[1]) || !js::isTypedArray(env, info[2])) {
    storeU32(st.data + state::kStatus, static_cast<uint32_t>(CacheStatus::NoCache));
    storeU32(st.data + state::kLockHandle, static_cast<uint32_t>(-1));
    return cache::resolvedPromise(env, zeroImage(env));
  }

  auto task = std::make_unique<CacheOpenTask>(env, st);
  OpenRequest& r = task->work.request;
  r.list = cache::pinArray(env, info[1], &task->list, &r.listBytes);
  size_t rootBytes = 0;
  const uint8_t* root = cache::pinArray(env, info[2], &task->rootArray, &rootBytes);
  // The last byte is the terminator; a copy keeps open() from relying on the caller's.
  if (rootBytes > 0) task->root.assign(reinterpret_cast<const char*>(root), rootBytes - 1);
  r.root = task->root.c_str();
  r.rootLength = task->root.size();
  if (!entry::rootFits(r.root, r.rootLength)) {
    // Refused like a call without its arguments: nothing is locked, nothing read.
    storeU32(st.data + state::kStatus, static_cast<uint32_t>(CacheStatus::NoCache));
    storeU32(st.data + state::kLockHandle, static_cast<uint32_t>(-1));
    return cache::resolvedPromise(env, zeroImage(env));
  }
  if (argc >= 4 && !info[3].IsNull() && !info[3].IsUndefined() && js::isTypedArray(env, info[3])) {
    r.hasHints = true;
    r.hints = cache::pinArray(env, info[3], &task->hints, &r.hintBytes);
    if (argc >= 5) r.hintCount = js::u32(info, 4);
  }
  if (InputRef::anyFailed(env, {&task->list, &task->rootArray, &task->hints})) {
    return Napi::Value();
  }

  const uint8_t* s = st.data;
  std::memcpy(r.expectedFingerprint, s + state::kFingerprint, 16);
  static constexpr uint8_t kZero[16] = {};
  r.hasFingerprint = std::memcmp(r.expectedFingerprint, kZero, 16) != 0;
  r.expectedVersion = loadU32(s + state::kVersion);
  r.lockTimeoutMs = static_cast<int32_t>(loadU32(s + state::kLockTimeoutMs));
  r.requestedCount = loadU32(s + state::kFileCount);
  const uint32_t flags = loadU32(s + state::kOpenFlags);
  r.reportChanges = (flags & state::kReportChanges) != 0;
  r.storedList = r.reportChanges && r.listBytes == 0 && (flags & state::kStoredList) != 0;
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

}  // namespace tarvik
