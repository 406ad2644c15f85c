// The lifecycle entries besides cacheOpen: taking a cache's lock without reading it, releasing
// it, probing and waiting for it, and cancelling what is in flight on a state buffer.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "cache/folders.h"
#include "cache/lock.h"
#include "cache/state.h"
#include "node/cache/answer_binding.h"
#include "node/cache/cache_binding.h"
#include "node/exports.h"
#include "node/js.h"

namespace tarvik {
namespace {

using cache::CacheTask;
using cache::StateBuffer;

class CacheLockTask final : public CacheTask {
 public:
  CacheLockTask(napi_env env, const StateBuffer& state)
      : CacheTask(env, state),
        timeoutMs_(static_cast<int32_t>(loadU32(state.data + state::kLockTimeoutMs))),
        began_(fileClockNs()) {}

  Step Execute() override {
    Step retry;
    if (!lockStepDone(wait_, LockWait::Goal::Exclusive, timeoutMs_, &retry)) return retry;
    fault_ = wait_.fault();
    lock_ = wait_.takeLock();
    return Step::Done;
  }

  void OnOK() override {
    uint8_t* state = stateNow();
    const bool held = lock_.held() && state != nullptr;
    if (state != nullptr) {
      // Nothing was read: a held lock comes with NoCache.
      storeU32(
          state + state::kStatus,
          static_cast<uint32_t>(lock_.held() ? CacheStatus::NoCache : CacheStatus::LockFailed));
      if (!lock_.held()) storeLockFault(state, fault_);
      lock_.setBeganNs(began_);
      if (lock_.held()) lock_.setFolders(std::exchange(folders_, nullptr));
      cache::publishLock(addon, state, std::move(lock_));
    }
    if (!answer) return Resolve(Env().Undefined());
    napi_value a = held ? cache::statusAnswer(env, CacheStatus::NoCache)
                        : cache::lockFailedAnswer(env, fault_, cachePath);
    if (a != nullptr) Resolve(a);
  }

  bool answer = false;  // resolve with {status, fault} rather than undefined

 private:
  int32_t timeoutMs_;
  int64_t began_;         // when the caller asked (a cache created under this lock is built after)
  LockHandle lock_;       // closed with the task unless OnOK handed it over
  CachePathFault fault_;  // why lock_ is empty
  LockWait wait_;

 public:
  ~CacheLockTask() override { destroyFolderRecord(folders_); }

  // The paths a cache created under this lock will hold, and its root: given, the folders on
  // their way are recorded for that write (cache/folders.h). Pinned until the task is gone.
  // False with an exception pending.
  bool recordFor(napi_env env, napi_value list, napi_value root) {
    list_ = cache::pinArray(env, list, &listRef_, &listLength_);
    size_t rootBytes = 0;
    const uint8_t* r = cache::pinArray(env, root, &rootRef_, &rootBytes);
    if (r != nullptr && rootBytes > 0) {
      const char* text = reinterpret_cast<const char*>(r);
      root_.assign(text, strnlen(text, rootBytes - 1));
    }
    if (list_ == nullptr || listLength_ == 0) list_ = nullptr;
    if (InputRef::anyFailed(env, {&listRef_, &rootRef_})) return false;
    // Here, on the caller's thread, and not when a pool thread first runs the task: a cache
    // created under this lock is built from what the caller read before it asked, and a pool
    // that picks the task up late (busy, or slow lookups) would record a folder or root the
    // caller swapped after the call, and vouch for the older tree. One lookup per distinct
    // folder; no record (out of memory) makes the write judge by stamps alone.
    if (list_ != nullptr) {
      FolderRecordBuilder builder;
      if (builder.addList(list_, listLength_)) {
        folders_ = builder.finish(root_.c_str(), root_.size(), -1);
      }
    }
    return true;
  }

 private:
  InputRef listRef_;
  InputRef rootRef_;
  const uint8_t* list_ = nullptr;
  size_t listLength_ = 0;
  std::string root_;
  FolderRecord* folders_ = nullptr;  // built by recordFor, handed to the lock by OnOK
};

class CacheWaitTask final : public CacheTask {
 public:
  CacheWaitTask(napi_env env, const StateBuffer& state, int32_t timeoutMs)
      : CacheTask(env, state), timeoutMs_(timeoutMs) {}

  Step Execute() override {
    Step retry;
    if (!lockStepDone(wait_, LockWait::Goal::Unlocked, timeoutMs_, &retry)) return retry;
    unlocked_ = wait_.done() && wait_.unlocked();
    return Step::Done;
  }

  void OnOK() override { Resolve(Napi::Boolean::New(Env(), unlocked_)); }

 private:
  int32_t timeoutMs_;
  bool unlocked_ = false;
  LockWait wait_;
};

bool isNullish(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type == napi_undefined || type == napi_null;
}

}  // namespace

namespace {
Napi::Value queueLock(const Napi::CallbackInfo& info, bool answer) {
  napi_env env = info.Env();
  StateBuffer state = cache::stateBufferArg(info);
  if (!state) {
    return cache::resolvedPromise(env, answer ? cache::statusAnswer(env, CacheStatus::NoCache)
                                              : static_cast<napi_value>(info.Env().Undefined()));
  }
  auto task = std::make_unique<CacheLockTask>(env, state);
  task->answer = answer;
  if (info.Length() >= 3 && js::isTypedArray(env, info[1]) && js::isTypedArray(env, info[2])) {
    if (!task->recordFor(env, info[1], info[2])) return Napi::Value();
  }
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}
}  // namespace

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info) {
  return queueLock(info, false);
}

// The same for the cache class: resolves with {status} ('noCache' with the lock held) or the
// lockFailed answer (node/cache/answer_binding.h).
Napi::Value cacheSessionLock(const Napi::CallbackInfo& info) {
  return queueLock(info, true);
}

Napi::Value cacheClose(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StateBuffer state = cache::stateBufferArg(info);
  bool named = false;
  // Dropping the taken handle closes its descriptor, which releases the lock.
  if (state) cache::takeHeldLock(addonData(env), state.data, &named);
  return Napi::Boolean::New(env, named);
}

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_valuetype type = napi_undefined;
  if (info.Length() < 1 || napi_typeof(env, info[0], &type) != napi_ok || type != napi_string) {
    return Napi::Value(env, js::throwType(env, "cacheIsLocked: expected (cachePath: string)"));
  }
  char path[state::kMaxCachePathBytes + 1];
  size_t exact = 0;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, info[0], nullptr, 0, &exact) != napi_ok ||
      napi_get_value_string_utf8(env, info[0], path, sizeof path, &length) != napi_ok) {
    return Napi::Value(env, js::throwLast(env));
  }
  // A longer path, or one holding a NUL, names no file: cutting it would probe another one.
  bool usable = exact == length && std::memchr(path, 0, length) == nullptr;
  return Napi::Boolean::New(env, usable && probeLocked(path));
}

Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StateBuffer state = cache::stateBufferArg(info);
  if (!state) return cache::resolvedPromise(env, Napi::Boolean::New(env, false));
  int32_t timeoutMs = -1;
  if (info.Length() >= 2 && !isNullish(env, info[1])) timeoutMs = js::i32(info, 1, -1);
  return Napi::Value(env,
                     PromiseTask::Queue(std::make_unique<CacheWaitTask>(env, state, timeoutMs)));
}

Napi::Value cacheFireCancel(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  StateBuffer state = cache::stateBufferArg(info);
  if (!state) return info.Env().Undefined();
  uint8_t* byte = state.data + state::kCancel;
  storeU32(byte, 1);
  // The newest task on this buffer stays cancelled even if JavaScript clears the byte again.
  if (AddonData* data = addonData(env)) {
    for (CancelFlag* flag = data->cancelFlags; flag != nullptr; flag = flag->next) {
      if (flag->watched == byte) {
        flag->own.store(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  return info.Env().Undefined();
}

}  // namespace tarvik
