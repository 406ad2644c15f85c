#include "node/cache/cache_binding.h"

#include "node/js.h"

namespace tarvik::cache {

StateBuffer stateBufferArg(const Napi::CallbackInfo& info, size_t index) {
  StateBuffer state;
  if (info.Length() <= index) return state;
  napi_env env = info.Env();
  napi_value value = info[index];
  if (!js::isTypedArray(env, value)) return state;
  size_t length = js::byteLength(env, value);
  if (length < state::kHeaderSize) return state;
  js::Bytes view;
  if (!js::viewTypedArray(env, value, &view) || view.data == nullptr) return state;
  state.data = view.data;
  state.length = length;
  state.value = value;
  return state;
}

Napi::Value resolvedPromise(napi_env env, napi_value value) {
  PromiseDeferred deferred(env);
  if (deferred.IsEmpty()) return Napi::Value();
  deferred.Resolve(value);
  return deferred.Promise();
}

const uint8_t* pinArray(napi_env env, napi_value value, InputRef* ref, size_t* bytes) {
  *ref = InputRef(env, value);
  *bytes = ref->data() != nullptr ? js::byteLength(env, value) : 0;
  return ref->data();
}

void linkCancelFlag(AddonData* data, CancelFlag* flag) {
  if (data == nullptr) return;
  flag->prev = nullptr;
  flag->next = data->cancelFlags;
  if (flag->next != nullptr) flag->next->prev = flag;
  data->cancelFlags = flag;
  flag->owner = &data->cancelFlags;
}

void unlinkCancelFlag(AddonData* data, CancelFlag* flag) {
  if (data != nullptr && flag->owner == &data->cancelFlags) {
    if (flag->prev != nullptr) {
      flag->prev->next = flag->next;
    } else {
      data->cancelFlags = flag->next;
    }
    if (flag->next != nullptr) flag->next->prev = flag->prev;
  }
  flag->prev = flag->next = nullptr;
  flag->owner = nullptr;
  flag->own.store(1, std::memory_order_relaxed);
}

void publishLock(AddonData* data, uint8_t* state, LockHandle lock) {
  int32_t fd = lock.held() ? lock.fd() : -1;
  if (state == nullptr) return;  // `lock` closes here
  if (fd >= 0 && data != nullptr) {
    // An entry under a descriptor number that is open again for this lock can only be one
    // whose descriptor was closed behind the add-on's back: closing it now would close the new
    // lock's descriptor, so it is let go without a close.
    LockHandle& slot = data->heldLocks[fd];
    slot.release();
    slot = std::move(lock);
  } else {
    fd = -1;
  }
  storeU32(state + state::kLockHandle, static_cast<uint32_t>(fd));
}

LockHandle takeHeldLock(AddonData* data, uint8_t* state, bool* named) {
  int32_t fd = static_cast<int32_t>(loadU32(state + state::kLockHandle));
  if (named != nullptr) *named = fd != -1;
  if (fd == -1) return LockHandle();
  storeU32(state + state::kLockHandle, static_cast<uint32_t>(-1));
  LockHandle lock;
  if (data == nullptr) return lock;
  auto it = data->heldLocks.find(fd);
  if (it != data->heldLocks.end()) {
    lock = std::move(it->second);
    data->heldLocks.erase(it);
  }
  return lock;
}

int64_t heldLockBeganNs(const AddonData* data, const uint8_t* state) {
  int32_t fd = static_cast<int32_t>(loadU32(state + state::kLockHandle));
  if (fd == -1 || data == nullptr) return 0;
  auto it = data->heldLocks.find(fd);
  return it != data->heldLocks.end() ? it->second.beganNs() : 0;
}

CacheTask::CacheTask(napi_env env, const StateBuffer& state)
    : PromiseTask(env),
      stateRef(env, state.value, InputRef::Access::Polled),
      cachePath(state.path()) {
  // A buffer that can change size is polled in the task's copy, which JavaScript's later
  // writes do not reach: cancelling such a state takes cacheFireCancel. Any other is polled in
  // place, through a read that a detached and freed buffer cannot make fault.
  cancel.external = stateRef.translate(state.data + state::kCancel);
  cancel.externalMayVanish = stateRef.mayVanish();
  cancel.watched = state.data + state::kCancel;
  linkCancelFlag(addon, &cancel);
}

CacheTask::~CacheTask() {
  unlinkCancelFlag(addon, &cancel);
}

bool CacheTask::lockStepDone(LockWait& wait, LockWait::Goal goal, int32_t timeoutMs, Step* retry) {
  if (abandoned()) return true;
  if (!lockStarted_) {
    lockStarted_ = true;
    wait = LockWait(goal, cachePath.c_str(), timeoutMs, &cancel);
  }
  if (wait.step() == LockWait::Step::Done) return true;
  *retry = RetryAfter(wait.retryDelayMs());
  return false;
}

uint8_t* CacheTask::stateNow() const {
  Napi::Value array = stateRef.value();
  if (array.IsEmpty()) return nullptr;
  napi_typedarray_type type;
  void* data = nullptr;
  size_t count = 0;
  if (napi_get_typedarray_info(env, array, &type, &count, &data, nullptr, nullptr) != napi_ok) {
    return nullptr;
  }
  if (data == nullptr || js::byteLength(env, array) < state::kHeaderSize) return nullptr;
  return static_cast<uint8_t*>(data);
}

}  // namespace tarvik::cache
