// What every cache binding shares: the state-buffer argument, the base of the cache tasks
// (their registered CancelFlag and copied cache path) and the hand-over of held locks between
// tasks, JavaScript and heldLocks. JavaScript thread only, except where a member says so.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/cache.h"
#include "cache/lock.h"
#include "cache/state.h"
#include "node/addon.h"
#include "node/task.h"

namespace tarvik::cache {

// A CacheStateBuffer argument: a typed array of any element type whose byte length is at
// least 96. `data` is null when the argument is not one.
struct StateBuffer {
  uint8_t* data = nullptr;
  size_t length = 0;  // in bytes
  napi_value value = nullptr;

  explicit operator bool() const { return data != nullptr; }
  // "" when the bytes from offset 96 hold no usable path (see cachePathOf).
  const char* path() const { return cachePathOf(data, length); }
};

// Argument `index` as a state buffer. Anything else (missing, undefined, not a typed array,
// 95 bytes or fewer) is no state, without an exception; only a failing Node-API call throws.
StateBuffer stateBufferArg(const Napi::CallbackInfo& info, size_t index = 0);

// A promise that is already resolved with `value`, for entries that have nothing to queue.
// Empty (undefined in JavaScript) when the environment refuses to make promises.
Napi::Value resolvedPromise(napi_env env, napi_value value);

// A typed array argument's bytes and true byte length, pinned for a task by `ref`.
const uint8_t* pinArray(napi_env env, napi_value value, InputRef* ref, size_t* bytes);

// Registration of a cache task's CancelFlag in its environment's cancelFlags, newest first,
// so that cacheFireCancel finds the latest task on a state buffer and teardown every one.
void linkCancelFlag(AddonData* data, CancelFlag* flag);
// Unlinks the flag if it is still registered in `data` and cancels it for good.
void unlinkCancelFlag(AddonData* data, CancelFlag* flag);

// Moves `lock` into heldLocks (a descriptor number already there loses its old handle) and
// publishes its descriptor as the state's lockHandle; an empty lock publishes -1. With no
// state to publish in (detached meanwhile), the lock is dropped: nobody could release it.
void publishLock(AddonData* data, uint8_t* state, LockHandle lock);
// Takes the lock that the state's lockHandle names out of heldLocks and resets lockHandle to
// -1. `*named` tells whether lockHandle named one at all (it was not -1). The handle is empty
// when heldLocks has no such entry.
LockHandle takeHeldLock(AddonData* data, uint8_t* state, bool* named = nullptr);
// When the call that took the lock the state's lockHandle names began (LockHandle::beganNs),
// without taking it; 0 when no such lock is held.
int64_t heldLockBeganNs(const AddonData* data, const uint8_t* state);

// Base of every cache task: pins the state buffer, copies its cache path (pool threads never
// read path bytes that JavaScript may change), and registers a CancelFlag watching the state's
// cancel byte for the task's whole life. Created and destroyed on the JavaScript thread.
class CacheTask : public PromiseTask {
 public:
  CacheTask(napi_env env, const StateBuffer& state);
  ~CacheTask() override;
  CacheTask(const CacheTask&) = delete;
  CacheTask& operator=(const CacheTask&) = delete;

 protected:
  // Pool thread: the task was cancelled (cacheFireCancel, the state's cancel byte, teardown)
  // or the pool is stopping, so it must not start waiting.
  bool abandoned() const { return cancel.cancelled() || addon->pool.stopping(); }

  // Pool thread, from Execute: one step of `wait`, begun with the task's cache path, timeout
  // and cancel flag on the first call. Done once the wait is over (or the task abandoned);
  // otherwise `*retry` is Execute's result, the task queued to step again after the back-off.
  bool lockStepDone(LockWait& wait, LockWait::Goal goal, int32_t timeoutMs, Step* retry);

  // JavaScript thread: the state buffer's bytes as they are now, or null when the array was
  // detached or shrunk below 96 bytes while the task ran.
  uint8_t* stateNow() const;

  InputRef stateRef;
  std::string cachePath;  // "" when the state names no usable path
  CancelFlag cancel;

 private:
  bool lockStarted_ = false;  // pool thread, one step at a time
};

}  // namespace tarvik::cache
