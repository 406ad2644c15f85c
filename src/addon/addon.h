// Per-environment instance data. Node.js may load the add-on into several environments of one
// process (the main thread and worker threads); each gets its own AddonData.
#pragma once

#include <node_api.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "cache/cache.h"
#include "pool/pool.h"

namespace tarvik {

class PromiseTask;

struct alignas(64) AddonData {
  WorkerPool pool;

  // Signalled by pool threads when tasks complete; data points back here. JavaScript thread
  // only, except uv_async_send.
  uv_async_t* asyncHandle = nullptr;
  // Lock-free LIFO of finished tasks: pushed by pool threads, taken whole by the JS thread.
  std::atomic<PromiseTask*> completions{nullptr};
  // Tasks queued and not yet delivered; the async handle is referenced while this is above 0.
  std::atomic<int32_t> pendingTasks{0};

  napi_async_cleanup_hook_handle cleanupHandle = nullptr;
  napi_env env = nullptr;
  napi_async_context asyncContext = nullptr;
  napi_ref resourceRef = nullptr;

  // Set when teardown begins; JavaScript thread only.
  bool closing = false;
  // In-flight cache tasks' cancel flags; JavaScript thread only.
  CancelFlag* cancelFlags = nullptr;
  // Cache locks held on JavaScript's behalf, by descriptor number; JavaScript thread only.
  std::unordered_map<int32_t, LockHandle> heldLocks;
  // Cache images lent to JavaScript, by address; JavaScript thread only.
  std::map<uintptr_t, LentImage> lentImages;
  // The two result-object makers of project discovery, compiled on first use; JavaScript
  // thread only.
  napi_ref resultFactories = nullptr;
  // The getters that tell whether an array's buffer can change size, taken on first use;
  // JavaScript thread only.
  napi_ref sizeGetters = nullptr;
  // Memory of external buffers collected while tasks were pending, freed once none is. When a
  // Worker ends, its environment runs those buffers' finalizers before this add-on's teardown
  // hook has joined the pool, and a task in flight may still use the memory (the block of an
  // lz4ReadAndCompress that an lz4DecompressAndWrite is writing; cache images have their own
  // pins, cache/image_binding.h). JavaScript thread only.
  void** deferredFrees = nullptr;
  uint32_t deferredCount = 0;
  uint32_t deferredRoom = 0;

  ~AddonData();
};

// The environment's AddonData, or null when module initialisation failed.
inline AddonData* addonData(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<AddonData*>(data);
}

// Teardown hook and delivery callback (registered by module initialisation).
void onEnvironmentCleanup(napi_async_cleanup_hook_handle handle, void* data);
void onCompletionsReady(uv_async_t* handle);

// The finalizer of external buffers' malloc'ed memory: frees it now when no task is pending (or
// the pool has been stopped), otherwise once the last pending task is delivered. JavaScript
// thread only.
void freeWhenIdle(napi_env env, void* memory);
// Frees what freeWhenIdle put off. JavaScript thread only, with no task pending or the pool
// stopped.
void freeDeferred(AddonData* data);

}  // namespace tarvik
