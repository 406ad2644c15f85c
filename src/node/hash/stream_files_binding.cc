// Feeding files into a StreamState in the background: streamAddFile, streamAddFilesSequential,
// streamAddFilesParallel. Each holds the state busy from the call until its promise settles;
// while busy, only the task's pool thread updates it.
#include <string>

#include "hash/hash.h"
#include "node/exports.h"
#include "node/hash/files_binding.h"
#include "node/hash/stream_binding.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {
namespace {

class StreamAddFileTask final : public PromiseTask {
 public:
  StreamAddFileTask(napi_env env, bool throwOnError)
      : PromiseTask(env), throwOnError_(throwOnError) {}

  stream::BusyHold hold;
  std::string path;

  Step Execute() override {
    alignas(64) uint8_t chunk[filehash::kChunkSize];
    UniqueFd fd;
    // A NUL inside the string would name a different, shorter path; no file is called that.
    if (path.find('\0') == std::string::npos) fd = filehash::openForHashing(path.c_str());
    if (!fd) {
      if (throwOnError_) error = "updateFile: cannot open file";
      return Step::Done;
    }
    StreamState* state = hold.state();
    if (filehash::feedOpenFile(fd.get(), chunk, state->xxh()) != filehash::Outcome::Ok &&
        throwOnError_) {
      error = "updateFile: read error";
    }
    return Step::Done;
  }

  void OnOK() override {
    hold.release();
    Resolve(Env().Undefined());
  }
  void OnError(const Napi::Error& e) override {
    hold.release();
    PromiseTask::OnError(e);
  }

 private:
  bool throwOnError_;
};

class StreamSequentialTask final : public files::SequentialFilesTask {
 public:
  StreamSequentialTask(napi_env env, bool throwOnError) : SequentialFilesTask(env, throwOnError) {}

  stream::BusyHold hold;

  // After hold.acquire succeeded.
  void feedHeldState() { target_ = hold.state()->xxh(); }

 private:
  void settleStream() override { hold.release(); }
};

class StreamParallelTask final : public files::ParallelFilesTask {
 public:
  StreamParallelTask(napi_env env, int concurrency, bool throwOnError)
      : ParallelFilesTask(env, kMessages, concurrency, throwOnError) {}

  stream::BusyHold hold;

  void OnOK() override {
    hold.release();
    Resolve(Env().Null());
  }
  void OnError(const Napi::Error& e) override {
    hold.release();
    PromiseTask::OnError(e);
  }

 private:
  static constexpr Messages kMessages = {nullptr, "hash_files: out of memory",
                                         "hash_files: one or more files could not be read"};

  // The only touch of the state: the whole per-file digest array in one update.
  void deliver(const uint8_t* digests, size_t n) override { hold.state()->update(digests, n * 16); }
};

// Every ingestion starts the same way: an idle state or a synchronous throw, nothing started.
bool checkIdle(napi_env env, napi_value state) {
  return stream::fromValue(env, state) != nullptr;
}

// Queues the task, or, when an argument conversion already threw, drops it: its BusyHold then
// returns the state to idle before the call returns.
template <class Task>
Napi::Value queueOrDrop(napi_env env, std::unique_ptr<Task> task) {
  if (js::exceptionPending(env) || addonData(env) == nullptr) {
    task.reset();
    return Napi::Value();
  }
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

}  // namespace

Napi::Value streamAddFile(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (!checkIdle(env, info[0])) return Napi::Value();
  bool throwOnError = info.Length() >= 3 ? js::boolean(info, 2, true) : true;
  auto task = std::make_unique<StreamAddFileTask>(env, throwOnError);
  if (!task->hold.acquire(env, info[0])) return Napi::Value();
  task->path = js::utf8(env, info[1]);
  return queueOrDrop(env, std::move(task));
}

Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (!checkIdle(env, info[0])) return Napi::Value();
  auto task = std::make_unique<StreamSequentialTask>(
      env, info.Length() >= 3 ? js::boolean(info, 2, true) : true);
  if (!task->hold.acquire(env, info[0])) return Napi::Value();
  task->feedHeldState();
  js::Bytes paths;
  if (!js::viewTypedArray(env, info[1], &paths)) return queueOrDrop(env, std::move(task));
  task->paths = InputRef(env, info[1]);
  InputRef::anyFailed(env, {&task->paths});
  return queueOrDrop(env, std::move(task));
}

Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (!checkIdle(env, info[0])) return Napi::Value();
  bool throwOnError = info.Length() >= 4 ? js::boolean(info, 3, true) : true;
  auto task = std::make_unique<StreamParallelTask>(env, 0, throwOnError);
  if (!task->hold.acquire(env, info[0])) return Napi::Value();
  js::Bytes paths;
  if (!js::viewTypedArray(env, info[1], &paths)) return queueOrDrop(env, std::move(task));
  task->setConcurrency(js::strictI32(info, 2));
  if (!js::exceptionPending(env)) task->paths = InputRef(env, info[1]);
  InputRef::anyFailed(env, {&task->paths});
  return queueOrDrop(env, std::move(task));
}

}  // namespace tarvik
