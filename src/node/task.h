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
#include "node/addon.h"
#include "pool/pool.h"

namespace tarvik {

// Keeps a JavaScript typed array alive while pool threads read its memory in place, and pins
// that memory: when a Worker ends, its environment runs the finalizers of external Buffers
// before the add-on's teardown has joined the pool, so an adopted block that a task still reads
// or writes (an lz4ReadAndCompress result that an lz4DecompressAndWrite is writing out) is
// freed only once no InputRef covers it (freeUnpinned). The view of a resizable ArrayBuffer or
// a growable SharedArrayBuffer is copied instead: JavaScript can shrink the one (V8 then
// releases its pages) and the other changes size under the reader, so
// data() is then a private copy of the bytes as they were at construction. Created and
// destroyed on the JavaScript thread; pool threads see only data and length. When the copy
// cannot be made the reference is empty and failed(): the export throws (anyFailed) and
// queues nothing.
class InputRef {
 public:
  InputRef() = default;
  InputRef(napi_env env, napi_value array);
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
  MallocPtr<uint8_t> copy_;
  const uint8_t* viewData_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  bool failed_ = false;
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
