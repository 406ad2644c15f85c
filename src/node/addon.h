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

class InputRef;
class PromiseTask;

struct alignas(64) AddonData {
  WorkerPool pool;

  // Signalled by pool threads when tasks complete; data points back here. JavaScript thread
  // only, except uv_async_send.
  uv_async_t* asyncHandle = nullptr;
  // Lock-free stack of finished tasks: pushed by pool threads, taken whole by the JS thread,
  // which settles them oldest first.
  std::atomic<PromiseTask*> completions{nullptr};
  // Tasks queued and not yet delivered; the async handle is referenced while this is above 0.
  std::atomic<int32_t> pendingTasks{0};
  // Finished tasks taken from `completions` and not settled yet, oldest first (a callback
  // settles at most kDeliveryBatch of them); JavaScript thread only.
  PromiseTask* undelivered = nullptr;
  PromiseTask* undeliveredTail = nullptr;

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
  // The slab that pooled results of the synchronous LZ4 exports are carved from, its bytes
  // while it is attached, how many are taken, Buffer's own view constructor, and
  // worker_threads.markAsUntransferable (node/lz4/lz4_binding.cc); JavaScript thread only.
  napi_ref slab = nullptr;
  uint8_t* slabData = nullptr;
  uint32_t slabUsed = 0;
  napi_ref bufferView = nullptr;
  napi_ref untransferable = nullptr;
  // Blocks adopted by external Buffers (js::adopt) whose finalizer has not run yet, by
  // address, with their sizes: memory that only the add-on frees, so that an InputRef can read
  // it in place where it copies any other. JavaScript thread only.
  std::map<uintptr_t, size_t> adopted;
  // The JavaScript memory that tasks not yet destroyed read or write in place: every InputRef
  // that pins a view (node/task.h), linked through the references themselves. JavaScript
  // thread only.
  InputRef* pins = nullptr;
  // Adopted blocks whose Buffer was collected while a pin covered them; each is freed once none
  // does (cache images have their own pins, node/cache/image_binding.h). JavaScript thread only.
  struct DeferredFree {
    void* memory;
    size_t size;
    void (*release)(void* memory, size_t size);
  };
  DeferredFree* deferredFrees = nullptr;
  uint32_t deferredCount = 0;
  uint32_t deferredRoom = 0;

  // The event loop of the Node.js environment this instance serves, and the next instance in
  // the process-wide list of live instances (teardown.cc, under its mutex). A module registry
  // reset loads the add-on again into the same environment with a napi_env, and so an
  // AddonData, of its own: a Buffer one load made may be read by the other's tasks, so a pin
  // covers memory for every instance on the same loop.
  uv_loop_t* loop = nullptr;
  AddonData* nextLive = nullptr;

  ~AddonData();
};

// The environment's AddonData, or null when module initialisation failed.
inline AddonData* addonData(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<AddonData*>(data);
}

// Completions settled by one delivery callback at most.
constexpr int kDeliveryBatch = 64;

// Teardown hook and delivery callback (registered by module initialisation).
void onEnvironmentCleanup(napi_async_cleanup_hook_handle handle, void* data);
void onCompletionsReady(uv_async_t* handle);

// The finalizer of an adopted block of `size` bytes: releases it (`release`) now unless a pin
// of any instance on the environment's loop covers it, otherwise once the last such pin is
// gone. JavaScript thread only.
void freeUnpinned(napi_env env, void* memory, size_t size, void (*release)(void*, size_t));
// Whether an InputRef of `data` pins memory overlapping [memory, memory + size). JavaScript
// thread only.
bool pinnedByInput(const AddonData* data, const void* memory, size_t size);
// Whether [memory, memory + size) lies inside memory only the add-on frees: a block adopted
// by an external Buffer, or a lent cache image. JavaScript thread only.
bool ownedByAddon(const AddonData* data, const void* memory, size_t size);
// Frees what freeUnpinned put off on `data` and no pin covers any more; with `all`,
// everything (every pool on the loop is stopped). JavaScript thread only.
void freeDeferred(AddonData* data, bool all);

// The process-wide list of live instances: joined once module initialisation has succeeded,
// left when teardown begins. Any thread.
void joinLive(AddonData* data);
void leaveLive(AddonData* data);

}  // namespace tarvik
