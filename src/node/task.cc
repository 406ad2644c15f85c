#include "node/task.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "node/js.h"
#include "os/os.h"

namespace tarvik {

namespace {

// The getters of ArrayBuffer.prototype.resizable and SharedArrayBuffer.prototype.growable
// (undefined where the engine has none), taken once per environment: asking them directly
// means a property defined on the buffer itself cannot pass a resizable buffer for a fixed one.
constexpr const char* kSizeGettersSource =
    "[Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'resizable')?.get, "
    "typeof SharedArrayBuffer === 'function' ? "
    "Object.getOwnPropertyDescriptor(SharedArrayBuffer.prototype, 'growable')?.get : undefined]";

// Whether pool threads may read a view of `size` bytes at `data` in place (see InputRef):
// memory only the add-on frees, or a SharedArrayBuffer that cannot grow. Whether its size can
// change tells, for a view that is only polled, whether it may stay in place. In doubt (a
// getter cannot be had or fails) the answers are no and yes: a needless copy costs time, a
// wrong answer a crash.
struct Residence {
  bool stays = false;
  bool sizeCanChange = true;
};
Residence residence(napi_env env, napi_value buffer, const void* data, size_t size) {
  Residence r;
  AddonData* owner = addonData(env);
  if (owner == nullptr) return r;
  // An external Buffer of the add-on's own never changes size.
  if (ownedByAddon(owner, data, size)) return {true, false};
  // Null as well while an exception is pending: then nothing here may run, and nothing here
  // may clear the caller's exception below.
  napi_value getters = js::runOnce(env, &owner->sizeGetters, kSizeGettersSource);
  if (getters == nullptr) return r;
  bool plain = false;
  napi_is_arraybuffer(env, buffer, &plain);
  napi_value getter = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_element(env, getters, plain ? 0 : 1, &getter) != napi_ok ||
      napi_typeof(env, getter, &type) != napi_ok) {
    return r;
  }
  bool changes = false;  // an engine without resizable buffers
  if (type != napi_undefined) {
    napi_value answer = nullptr;
    if (type != napi_function ||
        napi_call_function(env, buffer, getter, 0, nullptr, &answer) != napi_ok ||
        napi_get_value_bool(env, answer, &changes) != napi_ok) {
      if (js::exceptionPending(env)) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
      }
      return r;
    }
  }
  r.sizeCanChange = changes;
  r.stays = !plain && !changes;  // a SharedArrayBuffer is never detached
  return r;
}

}  // namespace

InputRef::InputRef(napi_env env, napi_value array, Access access) {
  napi_typedarray_type type;
  void* data = nullptr;
  size_t length = 0;
  napi_value buffer = nullptr;
  if (napi_get_typedarray_info(env, array, &type, &length, &data, &buffer, nullptr) == napi_ok) {
    data_ = static_cast<uint8_t*>(data);
    viewData_ = data_;
    length_ = length;
    const size_t size = js::byteLength(env, array);
    if (size != 0 && data_ != nullptr && access != Access::Held) {
      const Residence where = residence(env, buffer, data_, size);
      if (where.stays) {
        pin(addonData(env), size);
      } else if (access == Access::Polled && !where.sizeCanChange) {
        mayVanish_ = true;
      } else {
        copy_ = std::unique_ptr<uint8_t, BlockDeleter>(static_cast<uint8_t*>(allocateBlock(size)),
                                                       BlockDeleter{size});
        if (copy_ == nullptr) {
          data_ = nullptr;
          length_ = 0;
          failed_ = true;
          return;
        }
        std::memcpy(copy_.get(), data_, size);
        data_ = copy_.get();
      }
    }
  }
  ref_ = Napi::Reference<Napi::Value>::New(Napi::Value(env, array), 1);
}

bool InputRef::anyFailed(napi_env env, std::initializer_list<const InputRef*> refs) {
  for (const InputRef* ref : refs) {
    if (ref->failed_) {
      js::throwError(env, "out of memory copying an input");
      return true;
    }
  }
  return false;
}

InputRef::InputRef(InputRef&& other) noexcept
    : ref_(std::move(other.ref_)),
      copy_(std::move(other.copy_)),
      viewData_(other.viewData_),
      data_(other.data_),
      length_(other.length_),
      failed_(other.failed_),
      mayVanish_(other.mayVanish_) {
  takePin(other);
}

InputRef& InputRef::operator=(InputRef&& other) noexcept {
  if (this == &other) return *this;
  unpin();
  ref_ = std::move(other.ref_);
  copy_ = std::move(other.copy_);
  viewData_ = other.viewData_;
  data_ = other.data_;
  length_ = other.length_;
  failed_ = other.failed_;
  mayVanish_ = other.mayVanish_;
  takePin(other);
  return *this;
}

void InputRef::pin(AddonData* owner, size_t size) {
  if (owner == nullptr) return;
  owner_ = owner;
  pinSize_ = size;
  nextPin_ = owner->pins;
  if (nextPin_ != nullptr) nextPin_->prevPin_ = this;
  owner->pins = this;
}

void InputRef::takePin(InputRef& other) {
  owner_ = other.owner_;
  pinSize_ = other.pinSize_;
  prevPin_ = other.prevPin_;
  nextPin_ = other.nextPin_;
  if (owner_ != nullptr) {
    (prevPin_ != nullptr ? prevPin_->nextPin_ : owner_->pins) = this;
    if (nextPin_ != nullptr) nextPin_->prevPin_ = this;
  }
  other.detach();
}

void InputRef::unpin() {
  AddonData* owner = owner_;
  if (owner == nullptr) return;
  (prevPin_ != nullptr ? prevPin_->nextPin_ : owner->pins) = nextPin_;
  if (nextPin_ != nullptr) nextPin_->prevPin_ = prevPin_;
  detach();
  if (owner->deferredCount != 0) freeDeferred(owner, false);
}

PromiseDeferred::PromiseDeferred(napi_env env) : env_(env) {
  if (napi_create_promise(env, &deferred_, &promise_) != napi_ok) {
    deferred_ = nullptr;
    promise_ = nullptr;
    js::throwLast(env);
  }
}

void PromiseDeferred::conclude(napi_value value, bool resolve) const {
  // Node-API refuses to settle while an exception is pending, and would drop the resolver
  // with the promise still pending: the resolver is kept, so that the caller can reject with
  // that exception once it has cleared it (settle below).
  if (js::exceptionPending(env_)) return;
  // One attempt only: Node-API may free the resolver even when settling fails, so it is never
  // handed over twice (a resolver refused before that point is left to the environment).
  napi_deferred d = std::exchange(deferred_, nullptr);
  napi_status status = napi_generic_failure;
  if (d != nullptr) {
    status = resolve ? napi_resolve_deferred(env_, d, value) : napi_reject_deferred(env_, d, value);
  }
  if (status != napi_ok) js::throwLast(env_);
}

namespace {

// The rejection of a task that no pool thread can run: an Error with the code, errno and
// syscall of the pthread_create that failed, as Node's own errors from a failed call carry.
napi_value noThreadError(napi_env env, int error) {
  if (error == 0) error = EAGAIN;
  const char* name = error == EAGAIN ? "EAGAIN" : error == ENOMEM ? "ENOMEM" : "EPERM";
  char message[160];
  std::snprintf(message, sizeof message,
                "tarvik: no worker thread could be started: %s, pthread_create (%s)", name,
                std::strerror(error));
  napi_value text = nullptr;
  napi_value code = nullptr;
  napi_value result = nullptr;
  napi_value errnoValue = nullptr;
  napi_value syscall = nullptr;
  if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_error(env, code, text, &result) != napi_ok ||
      napi_create_int32(env, os::uvErrno(error), &errnoValue) != napi_ok ||
      napi_set_named_property(env, result, "errno", errnoValue) != napi_ok ||
      napi_create_string_utf8(env, "pthread_create", NAPI_AUTO_LENGTH, &syscall) != napi_ok ||
      napi_set_named_property(env, result, "syscall", syscall) != napi_ok) {
    return nullptr;
  }
  return result;
}

}  // namespace

PromiseTask::PromiseTask(napi_env e) : deferred(e), addon(addonData(e)), env(e) {}

napi_value PromiseTask::Queue(std::unique_ptr<PromiseTask> task) {
  napi_value promise = task->deferred.Promise();
  AddonData* data = task->addon;
  if (data == nullptr || task->deferred.IsEmpty() || js::exceptionPending(task->env)) {
    return promise;  // never settles (or, when empty, does not exist)
  }
  if (data->pendingTasks.fetch_add(1, std::memory_order_acq_rel) == 0) {
    uv_ref(reinterpret_cast<uv_handle_t*>(data->asyncHandle));
  }
  if (task->bulk ? data->pool.queueBulk(task.get()) : data->pool.queueOne(task.get())) {
    task.release();
    return promise;
  }
  // No thread to run it, and none could be started: queued, it would wait forever.
  if (data->pendingTasks.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    uv_unref(reinterpret_cast<uv_handle_t*>(data->asyncHandle));
  }
  task->rejectUnsettled(noThreadError(task->env, data->pool.threadStartError()));
  return promise;
}

bool PromiseTask::rejectUnsettled(napi_value error) {
  if (deferred.IsEmpty() || error == nullptr) return false;
  deferred.Reject(error);
  return true;
}

void PromiseTask::Complete() {
  AddonData* data = addon;
  // Whatever JavaScript queues when it sees this completion finds this worker free.
  WorkerPool::currentJobFinishing();
  PromiseTask* head = data->completions.load(std::memory_order_relaxed);
  for (;;) {
    next = head;
    if (data->completions.compare_exchange_weak(head, this, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      break;
    }
    cpuRelax();
  }
  uv_async_send(data->asyncHandle);
}

void PromiseTask::OnError(const Napi::Error& e) {
  deferred.Reject(e.Value());
}

void PromiseTask::Resolve(napi_value value) {
  deferred.Resolve(value);
}

namespace {

void closeScopeOrDie(napi_env env, napi_handle_scope scope) {
  if (napi_close_handle_scope(env, scope) != napi_ok) {
    napi_fatal_error("HandleScope::~HandleScope", NAPI_AUTO_LENGTH, "napi_close_handle_scope",
                     NAPI_AUTO_LENGTH);
  }
}

void settle(napi_env env, PromiseTask* task) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) js::throwLast(env);
  if (const char* message = task->errorMessage()) {
    napi_value text = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok ||
        napi_create_error(env, nullptr, text, &error) != napi_ok) {
      js::throwLast(env);  // the promise is rejected with that below
    } else {
      task->OnError(Napi::Error(env, error));
    }
  } else {
    task->OnOK();
  }
  // A result that could not be built (an external Buffer refused, a property that would not
  // set: out of memory, a terminating environment) rejects the caller's promise with the
  // error; only a throw after the promise was settled has nowhere to go but the process.
  if (js::exceptionPending(env)) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok &&
        !task->rejectUnsettled(exception)) {
      napi_fatal_exception(env, exception);
    }
    // A rejection that itself failed left its error pending: that one too is the process's.
    if (js::exceptionPending(env) &&
        napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      napi_fatal_exception(env, exception);
    }
  }
  if (scope != nullptr) closeScopeOrDie(env, scope);
}

}  // namespace

void onCompletionsReady(uv_async_t* handle) {
  auto* data = static_cast<AddonData*>(handle->data);
  if (data->closing) return;
  // The stack holds the newest completion first: turned over, it goes behind what earlier
  // callbacks left, and everything settles in the order its tasks finished.
  PromiseTask* task = data->completions.exchange(nullptr, std::memory_order_acquire);
  PromiseTask* oldest = nullptr;
  PromiseTask* newest = task;
  while (task != nullptr) {
    PromiseTask* following = task->completedNext();
    task->next = oldest;
    oldest = task;
    task = following;
  }
  if (oldest != nullptr) {
    if (data->undelivered != nullptr) {
      data->undeliveredTail->next = oldest;
    } else {
      data->undelivered = oldest;
    }
    data->undeliveredTail = newest;
  }
  if (data->undelivered == nullptr) return;
  napi_env env = data->env;

  napi_handle_scope outer = nullptr;
  if (napi_open_handle_scope(env, &outer) != napi_ok) js::throwLast(env);
  napi_value resource = nullptr;
  napi_get_reference_value(env, data->resourceRef, &resource);
  napi_callback_scope callbackScope = nullptr;
  napi_open_callback_scope(env, resource, data->asyncContext, &callbackScope);

  // Each promise's reactions run when the callback scope closes, after the batch has been
  // settled. A batch is bounded: behind thousands of large results finished together (each
  // one a Buffer to adopt), a small task's reactions would wait for all of them; the rest
  // is settled from the next callback, after the loop has turned.
  int count = 0;
  while (data->undelivered != nullptr && count < kDeliveryBatch) {
    task = data->undelivered;
    data->undelivered = task->completedNext();
    if (data->undelivered == nullptr) data->undeliveredTail = nullptr;
    settle(env, task);
    if (data->pendingTasks.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      uv_unref(reinterpret_cast<uv_handle_t*>(data->asyncHandle));
    }
    delete task;
    ++count;
  }
  // Still pending, so the handle is still referenced: the callback comes back.
  if (data->undelivered != nullptr) uv_async_send(data->asyncHandle);

  if (callbackScope != nullptr) napi_close_callback_scope(env, callbackScope);
  if (outer != nullptr) closeScopeOrDie(env, outer);
}

}  // namespace tarvik
