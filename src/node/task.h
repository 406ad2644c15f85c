// Promise-returning background work. A task is built and queued on the JavaScript thread, runs
// Execute() on a pool thread, and is settled and destroyed back on the JavaScript thread.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "base/free.h"
#include "base/memory.h"
#include "node/addon.h"
#include "pool/pool.h"

namespace tarvik {

// Keeps a JavaScript typed array alive for a task and makes the memory that pool threads read
// safe to read. A reference keeps an array from being collected, not its memory from being
// freed: JavaScript can detach the buffer (a transfer to a Worker, structuredClone with
// `transfer`, ArrayBuffer.prototype.transfer()) and its new owner free the memory while a pool
// thread still reads it, and it can shrink a resizable buffer (V8 then releases its pages) or
// grow a growable SharedArrayBuffer under the reader. So what pool threads read in place is
// only memory that cannot go away meanwhile:
// - memory only the add-on frees (a block it adopted, a lent cache image: ownedByAddon). The
//   view is pinned: when its Buffer is collected (after a detach, or when a Worker ends, whose
//   environment runs the finalizers of external Buffers before the add-on's teardown has
//   joined the pool) the finalizer leaves the block to be freed once no InputRef covers it;
// - a SharedArrayBuffer that cannot grow: it cannot be detached, and the reference keeps it.
// Any other view is copied when the reference is made, and data() is the copy: a memcpy on the
// JavaScript thread into fresh memory (huge pages from 2 MiB on). A view that pool
// threads only poll byte by byte (a cancel byte, Access::Polled) stays in place when its size
// is fixed; mayVanish() then tells the poller to read through peekByte. Created and destroyed
// on the JavaScript thread; pool threads see only data and length. When a copy cannot be made
// the reference is empty and failed(): the export throws (anyFailed) and queues nothing.
class InputRef {
 public:
  // What pool threads do with the memory.
  enum class Access {
    Read,    // read data() in place
    Polled,  // only poll single bytes of it, which JavaScript may write meanwhile
    Held,    // never touch it: the array is only used again on the JavaScript thread (value())
  };

  InputRef() = default;
  InputRef(napi_env env, napi_value array, Access access = Access::Read);
  InputRef(InputRef&& other) noexcept;
  InputRef& operator=(InputRef&& other) noexcept;
  ~InputRef() { unpin(); }

  // Whether this reference pins JavaScript memory overlapping [p, p + size).
  bool covers(const void* p, size_t size) const {
    auto begin = reinterpret_cast<uintptr_t>(viewData_);
    auto other = reinterpret_cast<uintptr_t>(p);
    return begin < other + size && other < begin + pinSize_;
  }
  InputRef* nextPin() const { return nextPin_; }
  // Forgets the list this reference is in, without touching it (teardown, once the pool is
  // stopped and no task can read anything any more).
  void detach() { owner_ = nullptr, prevPin_ = nextPin_ = nullptr; }

  bool failed() const { return failed_; }
  // Whether data() is JavaScript memory that may be freed while the task runs (Polled only).
  bool mayVanish() const { return mayVanish_; }
  // Throws the Error of a copy that could not be made, once, and returns true when one of
  // `refs` failed(); false, with nothing thrown, otherwise.
  static bool anyFailed(napi_env env, std::initializer_list<const InputRef*> refs);

  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  // Where a pointer into the array's memory (taken from the same view before construction) is
  // in data().
  const uint8_t* translate(const uint8_t* inView) const {
    return copy_ && inView != nullptr ? data_ + (inView - viewData_) : inView;
  }
  // The array again (JavaScript thread), or an empty value when there is none.
  Napi::Value value() const { return ref_.IsEmpty() ? Napi::Value() : ref_.Value(); }

 private:
  void pin(AddonData* owner, size_t size);
  void unpin();
  void takePin(InputRef& other);

  Napi::Reference<Napi::Value> ref_;
  // The pin: linked into owner_->pins while owner_ is set.
  AddonData* owner_ = nullptr;
  InputRef* prevPin_ = nullptr;
  InputRef* nextPin_ = nullptr;
  size_t pinSize_ = 0;
  // The copy: from base/memory.h, so that a large one lies on huge pages and costs few faults.
  std::unique_ptr<uint8_t, BlockDeleter> copy_;
  const uint8_t* viewData_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  bool failed_ = false;
  bool mayVanish_ = false;
};

// A promise and its resolver, with the calls of node-addon-api's Promise::Deferred. Unlike
// that class it is empty, not garbage, when the promise could not be made: an environment that
// is being terminated refuses to create promises, and the export then returns undefined.
// JavaScript thread only.
class PromiseDeferred {
 public:
  explicit PromiseDeferred(napi_env env);
  static PromiseDeferred New(napi_env env) { return PromiseDeferred(env); }

  bool IsEmpty() const { return deferred_ == nullptr; }
  Napi::Promise Promise() const { return Napi::Promise(env_, promise_); }
  Napi::Env Env() const { return Napi::Env(env_); }

  // Settle once; a failure, or settling an empty or already settled promise, throws the
  // Node-API error.
  void Resolve(napi_value value) const { conclude(value, true); }
  void Reject(napi_value value) const { conclude(value, false); }

 private:
  void conclude(napi_value value, bool resolve) const;

  napi_env env_;
  mutable napi_deferred deferred_ = nullptr;  // freed by Node-API when settled
  napi_value promise_ = nullptr;
};

class PromiseTask : public PoolJob {
 public:
  // What Execute() tells the pool thread: finished now, or handed to a parallel batch whose
  // last job calls Complete().
  enum class Step { Done, Pending };

  explicit PromiseTask(napi_env env);
  ~PromiseTask() override = default;

  // Queues the task and returns its promise. Takes ownership: when the environment has no
  // AddonData, or the export already has an exception pending, the task is destroyed
  // unstarted and its promise never settles; when no promise could be made, the same happens
  // and the result is empty (undefined in JavaScript).
  static napi_value Queue(std::unique_ptr<PromiseTask> task);

  // Pool thread: hands the finished task to the JavaScript thread. The caller must not touch
  // the task afterwards.
  void Complete();

  void run() final {
    if (Execute() == Step::Done) Complete();
  }

  // Pool thread; touches no JavaScript value. On failure sets `error` to a static message.
  virtual Step Execute() = 0;
  // JavaScript thread, inside a handle scope and callback scope opened by delivery.
  virtual void OnOK() = 0;
  virtual void OnError(const Napi::Error& error);

  const char* errorMessage() const { return error; }
  // JavaScript thread: rejects the promise with `error` unless it is settled already (or the
  // error is null); false when nothing was rejected.
  bool rejectUnsettled(napi_value error);
  PromiseTask* completedNext() const { return static_cast<PromiseTask*>(next); }

 protected:
  Napi::Env Env() const { return Napi::Env(env); }
  void Resolve(napi_value value);
  // Pool thread, from Execute: has the pool run Execute again in `ms` milliseconds instead of
  // sleeping on this worker (a wait for another process). The caller returns the result at
  // once and touches nothing of the task afterwards.
  Step RetryAfter(uint32_t ms) {
    addon->pool.queueAfter(this, ms);
    return Step::Pending;
  }
  // Pool thread, from Execute: the work proved long; the rest of it runs from the bulk queue,
  // behind whatever small work is queued. Same rules as RetryAfter.
  Step ContinueInBulk() {
    (void)addon->pool.queueBulk(this);  // from a worker: the pool has a thread
    return Step::Pending;
  }

  // Set before Queue by a task known to be long (a large input): it waits in the bulk queue.
  bool bulk = false;

  PromiseDeferred deferred;
  AddonData* addon;
  napi_env env;
  const char* error = nullptr;  // set once by Execute or a batch job, never freed
};

}  // namespace tarvik
