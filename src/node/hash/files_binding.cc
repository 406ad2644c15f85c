// The promise-returning file digests: digestFileTo, the two list digests and the per-file
// digests of a list. Arguments are read
// and results written on the JavaScript thread; the hashing runs on the pool (hash/hash.h).
#include <cstring>
#include <string>

#include "fs/fs.h"
#include "hash/hash.h"
#include "node/exports.h"
#include "node/hash/files_binding.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {
namespace {

class DigestFileTask final : public PromiseTask {
 public:
  DigestFileTask(napi_env env, bool throwOnError, uint32_t outOffset)
      : PromiseTask(env), throwOnError_(throwOnError), outOffset_(outOffset) {}

  std::string path;
  InputRef out;

  Step Execute() override {
    // The chunk stays on the pool thread's stack: no heap use per file.
    alignas(64) uint8_t chunk[filehash::kChunkSize];
    XXH128_hash_t h{0, 0};
    filehash::Outcome outcome = filehash::Outcome::CannotOpen;
    if (fd_) {
      // Back from the bulk queue: the file was longer than its first chunk.
      outcome = filehash::hashRest(fd_.get(), chunk, &h, &state_, filehash::Advice::Sequential);
      fd_.reset();
    } else if (path.find('\0') == std::string::npos) {
      // A NUL inside the string would make open() see a shorter, different name; no file is
      // called that, so it cannot be opened.
      UniqueFd fd = openNonBlocking(path.c_str());
      bool more = false;
      if (fd) outcome = filehash::hashFirstChunk(fd.get(), chunk, &h, &state_, &more);
      if (outcome == filehash::Outcome::Ok && more) {
        // A long file waits behind small work queued meanwhile, instead of making it wait.
        fd_ = std::move(fd);
        return ContinueInBulk();
      }
    }
    if (outcome == filehash::Outcome::Ok) {
      xxh::storeDigest128(h, result_);
    } else if (throwOnError_) {
      error = outcome == filehash::Outcome::CannotOpen ? "hashFile: cannot open file"
                                                       : "hashFile: read error";
    }
    return Step::Done;
  }

  void OnOK() override {
    files::writeDigest(env, out, outOffset_, result_);
    Resolve(out.value());
  }

 private:
  bool throwOnError_;
  uint32_t outOffset_;
  uint8_t result_[16] = {};  // zero until the hash succeeds
  // A file longer than one chunk between its two steps; one pool thread at a time.
  UniqueFd fd_;
  alignas(64) XXH3_state_t state_;
};

class ParallelDigestTask final : public files::ParallelFilesTask {
 public:
  ParallelDigestTask(napi_env env, int concurrency, uint32_t outOffset, size_t room,
                     bool throwOnError)
      : ParallelFilesTask(env, kMessages, concurrency, throwOnError), outOffset_(outOffset) {
    room_ = room;
  }

  InputRef out;

  void OnOK() override {
    files::writeDigest(env, out, outOffset_, result_);
    Resolve(out.value());
  }

 private:
  static constexpr Messages kMessages = {
      "digestFilesParallelTo: output buffer too small", "digestFilesParallelTo: out of memory",
      "digestFilesParallelTo: one or more files could not be read"};

  // No entries hash as zero per-file digests: the digest of empty input.
  void deliver(const uint8_t* digests, size_t n) override {
    xxh::storeDigest128(xxh::hash128(digests, n * 16), result_);
  }

  uint32_t outOffset_;
  uint8_t result_[16] = {};
};

// Every file's own Digest128 and how reading it went, handed to JavaScript without a copy:
// { digests: 16 bytes per entry, status: one filehash::Outcome byte per entry }. An unreadable
// file is data here, not a failure of the call.
class EachFileTask final : public files::ParallelFilesTask {
 public:
  EachFileTask(napi_env env, int concurrency)
      : ParallelFilesTask(env, kMessages, concurrency, /*throwOnError=*/false) {
    keepStatus_ = true;
  }

  void OnOK() override {
    napi_value digests = nullptr;
    napi_value status = nullptr;
    if (count_ == 0) {
      if (napi_create_buffer(env, 0, nullptr, &digests) != napi_ok ||
          napi_create_buffer(env, 0, nullptr, &status) != napi_ok) {
        js::throwLast(env);  // the promise rejects with it
        return;
      }
    } else {
      digests = js::adoptMalloced(env, digests_.release(), count_ * 16);
      if (digests == nullptr) return;
      status = js::adoptMalloced(env, status_.release(), count_);
      if (status == nullptr) return;
    }
    Napi::Object result = Napi::Object::New(env);
    if (result.IsEmpty() || !result.Set("digests", Napi::Value(env, digests)) ||
        !result.Set("status", Napi::Value(env, status))) {
      return;  // the exception raised rejects the promise
    }
    Resolve(result);
  }

 private:
  // Without throwOnError the batch fails only when the pool stopped before the end of the list.
  static constexpr Messages kMessages = {nullptr, "digestEachFile: out of memory",
                                         "digestEachFile: stopped before every file was read"};

  void deliver(const uint8_t*, size_t n) override { count_ = n; }

  size_t count_ = 0;
};

}  // namespace

namespace files {

PromiseTask::Step ParallelFilesTask::Execute() {
  if (messages_.tooSmall != nullptr && room_ < 16) {
    error = messages_.tooSmall;
    return Step::Done;
  }
  if (!entries_.parse(paths.data(), paths.length())) {
    error = messages_.outOfMemory;
    return Step::Done;
  }
  size_t n = entries_.size();
  if (n == 0) {
    deliver(nullptr, 0);
    return Step::Done;
  }
  digests_.reset(allocDigestArray(n));
  if (keepStatus_) status_.reset(static_cast<uint8_t*>(std::malloc(n)));
  if (!digests_ || (keepStatus_ && !status_)) {
    error = messages_.outOfMemory;
    return Step::Done;
  }
  batch_.entries = entries_.data();
  batch_.count = n;
  batch_.digests = digests_.get();
  batch_.status = status_.get();
  batch_.throwOnError = throwOnError_;
  batch_.pool = &addon->pool;
  batch_.owner = this;
  batch_.finished = &ParallelFilesTask::finish;
  batch_.start(concurrency_);
  return Step::Pending;
}

void ParallelFilesTask::finish(void* owner) {
  auto* self = static_cast<ParallelFilesTask*>(owner);
  const ParallelFileDigests& b = self->batch_;
  if (b.stoppedEarly.load(std::memory_order_relaxed) != 0 ||
      (self->throwOnError_ && b.unreadable.load(std::memory_order_relaxed) != 0)) {
    // A pool stopping mid-list left files unread, which must never pass for the list's digest.
    self->error = self->messages_.unreadable;
  } else {
    self->deliver(b.digests, b.count);
  }
  self->Complete();
}

void writeDigest(napi_env env, const InputRef& out, uint32_t offset, const uint8_t* digest) {
  Napi::Value array = out.value();
  if (array.IsEmpty()) return;
  napi_typedarray_type type;
  size_t count = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, array, &type, &count, &data, nullptr, nullptr) != napi_ok) {
    return;
  }
  // Measured again: the buffer may have been detached or shrunk while the task ran.
  size_t size = js::byteLength(env, array);
  if (data == nullptr || size < 16 || offset > size - 16) return;
  std::memcpy(static_cast<uint8_t*>(data) + offset, digest, 16);
}

SequentialFilesTask::SequentialFilesTask(napi_env env, bool throwOnError)
    : PromiseTask(env), throwOnError_(throwOnError) {}

PromiseTask::Step SequentialFilesTask::Execute() {
  if (target_ == nullptr && room_ < 16) {
    error = "hashFilesSequential: output buffer too small";
    return Step::Done;
  }
  EntryTable entries;
  if (!entries.parse(paths.data(), paths.length())) {
    error = "hashFilesSequential: out of memory";
    return Step::Done;
  }
  alignas(64) XXH3_state_t own;
  XXH3_state_t* state = target_;
  if (state == nullptr) {
    state = &own;
    xxh::reset(state);
  }
  switch (feedFilesSequential(entries, state, throwOnError_)) {
    case SequentialOutcome::Ok:
      if (target_ == nullptr) xxh::storeDigest128(xxh::digest(state), result_);
      break;
    case SequentialOutcome::OutOfMemory:
      error = "hashFilesSequential: out of memory";
      break;
    case SequentialOutcome::CannotOpen:
      error = "hashFilesSequential: cannot open file";
      break;
    case SequentialOutcome::ReadError:
      error = "hashFilesSequential: read error";
      break;
  }
  return Step::Done;
}

void SequentialFilesTask::OnOK() {
  if (target_ != nullptr) {
    settleStream();
    Resolve(Env().Null());
    return;
  }
  writeDigest(env, out, outOffset_, result_);
  Resolve(out.value());
}

void SequentialFilesTask::OnError(const Napi::Error& e) {
  if (target_ != nullptr) settleStream();
  PromiseTask::OnError(e);
}

}  // namespace files

Napi::Value digestFileTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes out;
  if (!js::viewTypedArray(env, info[1], &out)) return Napi::Value();
  uint32_t outOffset = info.Length() >= 3 ? js::u32(info, 2) : 0;
  bool throwOnError = info.Length() >= 4 ? js::boolean(info, 3, true) : true;
  if (outOffset > out.length || out.length - outOffset < 16) {
    js::throwRange(env, "digestFileTo: outOffset + 16 exceeds output buffer size");
    return Napi::Value();
  }
  auto task = std::make_unique<DigestFileTask>(env, throwOnError, outOffset);
  task->path = js::utf8(env, info[0]);
  if (js::exceptionPending(env)) return Napi::Value();
  task->out = InputRef(env, info[1], InputRef::Access::Held);
  if (InputRef::anyFailed(env, {&task->out})) return Napi::Value();
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes paths;
  if (!js::viewTypedArray(env, info[0], &paths)) return Napi::Value();
  int32_t concurrency = js::strictI32(info, 1);
  if (js::exceptionPending(env)) return Napi::Value();
  js::Bytes out;
  if (!js::viewTypedArray(env, info[2], &out)) return Napi::Value();
  uint32_t outOffset = 0;
  bool throwOnError = true;
  if (info.Length() > 3) {
    outOffset = js::u32(info, 3);
    if (info.Length() > 4) throwOnError = js::boolean(info, 4, true);
    if (outOffset > out.length) {
      js::throwRange(env,
                     "encodedPathsDigestFilesParallelTo: outputOffset exceeds output buffer size");
      return Napi::Value();
    }
  }
  auto task = std::make_unique<ParallelDigestTask>(env, concurrency, outOffset,
                                                   out.length - outOffset, throwOnError);
  task->paths = InputRef(env, info[0]);
  task->out = InputRef(env, info[2], InputRef::Access::Held);
  if (InputRef::anyFailed(env, {&task->paths, &task->out})) return Napi::Value();
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

Napi::Value encodedPathsDigestEachFile(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes paths;
  if (!js::viewTypedArray(env, info[0], &paths)) return Napi::Value();
  int32_t concurrency = js::strictI32(info, 1);
  if (js::exceptionPending(env)) return Napi::Value();
  auto task = std::make_unique<EachFileTask>(env, concurrency);
  task->paths = InputRef(env, info[0]);
  if (InputRef::anyFailed(env, {&task->paths})) return Napi::Value();
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  js::Bytes paths;
  if (!js::viewTypedArray(env, info[0], &paths)) return Napi::Value();
  js::Bytes out;
  if (!js::viewTypedArray(env, info[1], &out)) return Napi::Value();
  uint32_t outOffset = 0;
  bool throwOnError = true;
  if (info.Length() > 2) {
    outOffset = js::u32(info, 2);
    if (info.Length() > 3) throwOnError = js::boolean(info, 3, true);
    if (outOffset > out.length) {
      js::throwRange(
          env, "encodedPathsDigestFilesSequentialTo: outputOffset exceeds output buffer size");
      return Napi::Value();
    }
  }
  auto task = std::make_unique<files::SequentialFilesTask>(env, throwOnError);
  task->paths = InputRef(env, info[0]);
  task->out = InputRef(env, info[1], InputRef::Access::Held);
  if (InputRef::anyFailed(env, {&task->paths, &task->out})) return Napi::Value();
  task->setOutput(outOffset, out.length - outOffset);
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

}  // namespace tarvik
