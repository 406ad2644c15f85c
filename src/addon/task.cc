/*
 * Carries a task from the JavaScript thread to the pool and back to a settled promise. Queue hands
 * the task over and returns its promise; Complete pushes the finished task on a lock-free list and
 * wakes the event loop; onCompletionsReady takes the whole list there, settles each promise and
 * deletes the task. The pending count decides whether the async handle keeps the loop alive.
 */
#include "addon/task.h"

#include <utility>

#include "addon/js.h"

namespace tarvik {

InputRef::InputRef(napi_env env, napi_value array) {
  napi_typedarray_type type;
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_typedarray_info(env, array, &type, &length, &data, nullptr, nullptr) == napi_ok) {
    data_ = static_cast<uint8_t*>(data);
    length_ = length;
  }
  // The count of 1 makes the reference strong, so the array is not collected while this object
  // holds it.
  ref_ = Napi::Reference<Napi::Value>::New(Napi::Value(env, array), 1);
}

PromiseDeferred::PromiseDeferred(napi_env env) : env_(env) {
  if (napi_create_promise(env, &deferred_, &promise_) != napi_ok) {
    deferred_ = nullptr;
    promise_ = nullptr;
    js::throwLast(env);
  }
}

void PromiseDeferred::conclude(napi_value value, bool resolve) const {
  // One attempt only: Node-API may free the resolver even when settling fails, so it is never
  // handed over twice (a resolver refused before that point is left to the environment).
  napi_deferred d = std::exchange(deferred_, nullptr);
  // Stays a failure when there is no resolver, whether creation failed or an earlier call used it
  // up.
  napi_status status = napi_generic_failure;
  if (d != nullptr) {
    status = resolve ? napi_resolve_deferred(env_, d, value) : napi_reject_deferred(env_, d, value);
  }
  if (status != napi_ok) js::throwLast(env_);
}

PromiseTask::PromiseTask(napi_env e) : deferred(e), addon(addonData(e)), env(e) {}

napi_value PromiseTask::Queue(std::unique_ptr<PromiseTask> task) {
  napi_value promise = task->deferred.Promise();
  AddonData* data = task->addon;
  // On this path the unique_ptr still owns the task and destroys it on return.
  if (data == nullptr || task->deferred.IsEmpty() || js::exceptionPending(task->env)) {
    return promise;  // never settles (or, when empty, does not exist)
  }
  // With two tasks queued the count goes 0, 1, 2 and the handle is referenced once; deliveries
  // take it back 2, 1, 0 and the last one unreferences it.
  if (data->pendingTasks.fetch_add(1, std::memory_order_acq_rel) == 0) {
    uv_ref(reinterpret_cast<uv_handle_t*>(data->asyncHandle));
  }
  data->pool.queueOne(task.release());
  return promise;
}

void PromiseTask::Complete() {
  // Read before the push: once the exchange succeeds, the JavaScript thread may deliver and delete
  // this task, so nothing after it may touch a member.
  AddonData* data = addon;
  PromiseTask* head = data->completions.load(std::memory_order_relaxed);
  for (;;) {
    // A failed exchange reloads head, so the link is set again on each try.
    next = head;
    // Release makes the task's results visible to the acquire exchange in onCompletionsReady.
    if (data->completions.compare_exchange_weak(head, this, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      break;
    }
    __builtin_ia32_pause();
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
      js::throwLast(env);
      task->OnError(Napi::Error());
    } else {
      task->OnError(Napi::Error(env, error));
    }
  } else {
    task->OnOK();
  }
  // A throw while settling must not vanish: it becomes an uncaught exception of the process.
  if (js::exceptionPending(env)) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      napi_fatal_exception(env, exception);
    }
  }
  if (scope != nullptr) closeScopeOrDie(env, scope);
}

}  // namespace

void onCompletionsReady(uv_async_t* handle) {
  auto* data = static_cast<AddonData*>(handle->data);
  if (data->closing) return;
  PromiseTask* task = data->completions.exchange(nullptr, std::memory_order_acquire);
  // Several sends may merge into one wakeup, and a late wakeup may find its tasks already taken,
  // so an empty list is normal.
  if (task == nullptr) return;
  napi_env env = data->env;

  napi_handle_scope outer = nullptr;
  if (napi_open_handle_scope(env, &outer) != napi_ok) js::throwLast(env);
  napi_value resource = nullptr;
  napi_get_reference_value(env, data->resourceRef, &resource);
  napi_callback_scope callbackScope = nullptr;
  napi_open_callback_scope(env, resource, data->asyncContext, &callbackScope);

  // Newest completion first; each promise's reactions run when the callback scope closes,
  // after the whole batch has been settled.
  while (task != nullptr) {
    PromiseTask* following = task->completedNext();
    settle(env, task);
    if (data->pendingTasks.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      uv_unref(reinterpret_cast<uv_handle_t*>(data->asyncHandle));
    }
    delete task;
    task = following;
  }

  if (callbackScope != nullptr) napi_close_callback_scope(env, callbackScope);
  if (outer != nullptr) closeScopeOrDie(env, outer);
}

}  // namespace tarvik
