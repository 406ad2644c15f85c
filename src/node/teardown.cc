// Environment teardown, driven by the async cleanup hook. Two stages: the hook does everything
// that needs the environment and closes the async handle; the close callback frees memory.
#include <pthread.h>

#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include "node/addon.h"
#include "node/task.h"

namespace tarvik {
namespace {

void onAsyncHandleClosed(uv_handle_t* handle) {
  auto* data = static_cast<AddonData*>(handle->data);
  ::operator delete(handle);
  // A finalizer that runs from here on frees at once, and must not find the data.
  napi_set_instance_data(data->env, nullptr, nullptr, nullptr);
  napi_async_cleanup_hook_handle hook = data->cleanupHandle;
  data->~AddonData();  // the pool's second stop() is a no-op; the semaphore goes with it
  ::operator delete(data, std::align_val_t(alignof(AddonData)));
  napi_remove_async_cleanup_hook(hook);
}

}  // namespace

void onEnvironmentCleanup(napi_async_cleanup_hook_handle hook, void* arg) {
  auto* data = static_cast<AddonData*>(arg);
  data->closing = true;

  // Lock waits give up first, so that joining the pool cannot block on another process.
  for (CancelFlag* flag = data->cancelFlags; flag != nullptr; flag = flag->next) {
    flag->own.store(1, std::memory_order_relaxed);
  }

  // Every queued job still runs to its end: no file is left half-written.
  data->pool.stop();
  // No task reads anything any more: what the pins held back can go, and so can every block
  // collected from now on.
  for (InputRef* pin = data->pins; pin != nullptr;) {
    InputRef* next = pin->nextPin();
    pin->detach();
    pin = next;
  }
  data->pins = nullptr;
  freeDeferred(data, true);  // what another load's tasks still read goes over to that load
  leaveLive(data);

  // Finished but undelivered work is dropped; its promises never settle.
  for (PromiseTask* task : {data->completions.exchange(nullptr, std::memory_order_acquire),
                            std::exchange(data->undelivered, nullptr)}) {
    while (task != nullptr) {
      PromiseTask* following = task->completedNext();
      delete task;
      task = following;
    }
  }
  data->undeliveredTail = nullptr;

  data->heldLocks.clear();  // closing each descriptor releases its lock

  if (data->asyncContext != nullptr) napi_async_destroy(data->env, data->asyncContext);
  if (data->resourceRef != nullptr) napi_delete_reference(data->env, data->resourceRef);
  if (data->resultFactories != nullptr) napi_delete_reference(data->env, data->resultFactories);
  if (data->sizeGetters != nullptr) napi_delete_reference(data->env, data->sizeGetters);
  for (napi_ref* ref : {&data->slab, &data->bufferView, &data->untransferable}) {
    if (*ref != nullptr) napi_delete_reference(data->env, *ref);
    *ref = nullptr;
  }
  data->slabData = nullptr;
  data->asyncContext = nullptr;
  data->resourceRef = nullptr;
  data->resultFactories = nullptr;
  data->sizeGetters = nullptr;

  data->cleanupHandle = hook;
  uv_close(reinterpret_cast<uv_handle_t*>(data->asyncHandle), &onAsyncHandleClosed);
}

namespace {

// The live instances; the links under liveMutex. What each instance holds (its pins, its
// deferred frees) is its JavaScript thread's alone, and only instances on the caller's own
// loop are looked into.
pthread_mutex_t liveMutex = PTHREAD_MUTEX_INITIALIZER;
AddonData* liveHead = nullptr;

}  // namespace

bool pinnedByInput(const AddonData* data, const void* memory, size_t size) {
  for (const InputRef* pin = data->pins; pin != nullptr; pin = pin->nextPin()) {
    if (pin->covers(memory, size)) return true;
  }
  return false;
}

bool ownedByAddon(const AddonData* data, const void* memory, size_t size) {
  const auto at = reinterpret_cast<uintptr_t>(memory);
  auto inside = [&](const auto& map, auto lengthOf) {
    auto next = map.upper_bound(at);
    if (next == map.begin()) return false;
    auto holder = std::prev(next);
    return at - holder->first <= lengthOf(holder->second) &&
           size <= lengthOf(holder->second) - (at - holder->first);
  };
  return inside(data->adopted, [](size_t length) { return length; }) ||
         inside(data->lentImages, [](const LentImage& image) { return image.length; });
}

namespace {

// The live instance on `loop` other than `except` whose pins cover the block, or null.
AddonData* pinningInstance(uv_loop_t* loop, const AddonData* except, const void* memory,
                           size_t size) {
  if (loop == nullptr) return nullptr;
  pthread_mutex_lock(&liveMutex);
  AddonData* found = nullptr;
  for (AddonData* d = liveHead; d != nullptr && found == nullptr; d = d->nextLive) {
    if (d != except && d->loop == loop && pinnedByInput(d, memory, size)) found = d;
  }
  pthread_mutex_unlock(&liveMutex);
  return found;
}

// Puts the block on `data`'s list, released once none of the loop's pins covers it.
void defer(AddonData* data, void* memory, size_t size, void (*release)(void*, size_t)) {
  if (data->deferredCount == data->deferredRoom) {
    uint32_t room = data->deferredRoom == 0 ? 8 : data->deferredRoom * 2;
    auto* grown = static_cast<AddonData::DeferredFree*>(
        std::realloc(data->deferredFrees, room * sizeof(AddonData::DeferredFree)));
    // Without room the memory is kept for good: a leak, where freeing could be a use after free.
    if (grown == nullptr) return;
    data->deferredFrees = grown;
    data->deferredRoom = room;
  }
  data->deferredFrees[data->deferredCount++] = {memory, size, release};
}

}  // namespace

void joinLive(AddonData* data) {
  pthread_mutex_lock(&liveMutex);
  data->nextLive = liveHead;
  liveHead = data;
  pthread_mutex_unlock(&liveMutex);
}

void leaveLive(AddonData* data) {
  pthread_mutex_lock(&liveMutex);
  for (AddonData** link = &liveHead; *link != nullptr; link = &(*link)->nextLive) {
    if (*link == data) {
      *link = data->nextLive;
      break;
    }
  }
  data->nextLive = nullptr;
  pthread_mutex_unlock(&liveMutex);
}

void freeUnpinned(napi_env env, void* memory, size_t size, void (*release)(void*, size_t)) {
  AddonData* data = addonData(env);
  if (data != nullptr) data->adopted.erase(reinterpret_cast<uintptr_t>(memory));
  // Asked of the loop, not of this load's instance: another load's task may be reading the
  // block, and this load's instance may be gone already.
  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  AddonData* holder = pinningInstance(loop, nullptr, memory, size);
  if (holder == nullptr) {
    release(memory, size);
  } else {
    defer(holder, memory, size, release);
  }
}

void freeDeferred(AddonData* data, bool all) {
  uint32_t kept = 0;
  const uint32_t count = data->deferredCount;
  for (uint32_t i = 0; i < count; ++i) {
    AddonData::DeferredFree block = data->deferredFrees[i];
    if (!all && pinnedByInput(data, block.memory, block.size)) {
      data->deferredFrees[kept++] = block;
      continue;
    }
    // Past this instance's own pins (or its pool stopped): another load on the same loop may
    // still read the block, and takes it over.
    AddonData* other = pinningInstance(data->loop, data, block.memory, block.size);
    if (other != nullptr) {
      defer(other, block.memory, block.size, block.release);
    } else {
      block.release(block.memory, block.size);
    }
  }
  data->deferredCount = kept;
}

AddonData::~AddonData() {
  freeDeferred(this, true);
  std::free(deferredFrees);
}

}  // namespace tarvik
