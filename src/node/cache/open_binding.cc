// cacheOpen, cacheSessionOpen and cacheSessionOpenStored: arguments in on the JavaScript
// thread, the open on the pool (cache/open_task.h), results out into the state buffer and the
// promise. The promise never rejects: every problem of an open is a status. cacheOpen resolves
// with the image itself, the cache class's two opens with the image decoded
// (node/cache/answer_binding.h).
#include <cstring>
#include <memory>
#include <string>

#include "cache/entry_engine.h"
#include "cache/open_task.h"
#include "node/cache/answer_binding.h"
#include "node/cache/cache_binding.h"
#include "node/cache/image_binding.h"
#include "node/exports.h"
#include "node/js.h"

namespace tarvik {
namespace {

// A new Buffer of 80 zero bytes: the image of an open that has none.
napi_value zeroImage(napi_env env) {
  napi_value result = nullptr;
  void* data = nullptr;
  if (napi_create_buffer(env, format::kHeaderSize, &data, &result) != napi_ok) {
    js::throwLast(env);
    return nullptr;
  }
  std::memset(data, 0, format::kHeaderSize);
  return result;
}

class CacheOpenTask final : public cache::CacheTask {
 public:
  CacheOpenTask(napi_env env, const cache::StateBuffer& state)
      : CacheTask(env, state), began_(fileClockNs()) {
    work.cancel = &cancel;
    work.request.cachePath = cachePath.c_str();
  }

  CacheOpenWork work;
  InputRef list;
  InputRef rootArray;
  InputRef hints;
  std::string root;
  bool answer = false;      // resolve with the decoded answer rather than the image
  bool storedOpen = false;  // an open of the stored list: the answer says which list it took

  Step Execute() override {
    if (work.lockStep(&addon->pool) == LockWait::Step::Retry) {
      return RetryAfter(work.lockRetryMs());
    }
    return work.start(&addon->pool, &CacheOpenTask::finished, this) ? Step::Done : Step::Pending;
  }

  void OnOK() override {
    uint8_t* s = stateNow();
    if (work.lockFailed) {
      if (s != nullptr) {
        storeU64(s + state::kStatHashLow, 0);
        storeU64(s + state::kStatHashHigh, 0);
        storeU32(s + state::kStatus, static_cast<uint32_t>(CacheStatus::LockFailed));
        storeU32(s + state::kLockHandle, static_cast<uint32_t>(-1));
        storeLockFault(s, work.lockFault);
      }
      if (answer) {
        if (napi_value a = cache::lockFailedAnswer(env, work.lockFault, cachePath)) Resolve(a);
      } else if (napi_value zero = zeroImage(env)) {
        Resolve(zero);
      }
      return;
    }
    if (s != nullptr) {
      storeU32(s + state::kStatus, static_cast<uint32_t>(work.status));
      storeU32(s + state::kVersion, work.fileVersion);
      storeU64(s + state::kStatHashLow, work.statHash.low);
      storeU64(s + state::kStatHashHigh, work.statHash.high);
    }
    work.lock.setBeganNs(began_);
    cache::publishLock(addon, s, std::move(work.lock));
    napi_value result = nullptr;
    const uint64_t valueBytes = work.image ? work.valueBytes : 0;
    const cache::StoredListBytes stored{work.image ? work.storedListBytes : 0};
    if (s != nullptr) storeU32(s + state::kOpenValueBytes, static_cast<uint32_t>(valueBytes));
    if (work.image) {
      size_t length = work.image.length + valueBytes + stored.bytes;
      result = cache::lendImage(env, work.image.bytes.release(), length);
    } else {
      result = zeroImage(env);
    }
    if (result != nullptr && answer) {
      result =
          cache::openAnswer(env, work.status, result, valueBytes, storedOpen ? &stored : nullptr);
    }
    if (result != nullptr) Resolve(result);
  }

 private:
  static void finished(void* owner) { static_cast<CacheOpenTask*>(owner)->Complete(); }

  int64_t began_;  // when the caller asked: what it builds from is read after this
};

// How an open resolves: with the image (cacheOpen), its answer, or the answer of an open of
// the stored list.
enum class Form { Image, Answer, StoredAnswer };

// What an open without a usable call resolves with: the zero image, or its answer.
Napi::Value refused(napi_env env, Form form) {
  napi_value zero = zeroImage(env);
  const cache::StoredListBytes none{};
  if (zero != nullptr && form != Form::Image) {
    zero = cache::openAnswer(env, CacheStatus::NoCache, zero, 0,
                             form == Form::StoredAnswer ? &none : nullptr);
  }
  return cache::resolvedPromise(env, zero);
}

// Every open once the state is known to be one: list and root (typed arrays), and the hints
// when `hints` is one.
Napi::Value queueOpen(napi_env env, const cache::StateBuffer& st, napi_value list,
                      napi_value rootValue, napi_value hints, napi_value hintCount, Form form) {
  if (list == nullptr || rootValue == nullptr || !js::isTypedArray(env, list) ||
      !js::isTypedArray(env, rootValue)) {
    storeU32(st.data + state::kStatus, static_cast<uint32_t>(CacheStatus::NoCache));
    storeU32(st.data + state::kLockHandle, static_cast<uint32_t>(-1));
    return refused(env, form);
  }

  auto task = std::make_unique<CacheOpenTask>(env, st);
  task->answer = form != Form::Image;
  task->storedOpen = form == Form::StoredAnswer;
  OpenRequest& r = task->work.request;
  r.list = cache::pinArray(env, list, &task->list, &r.listBytes);
  size_t rootBytes = 0;
  const uint8_t* root = cache::pinArray(env, rootValue, &task->rootArray, &rootBytes);
  // The last byte is the terminator; a copy keeps open() from relying on the caller's.
  if (rootBytes > 0) task->root.assign(reinterpret_cast<const char*>(root), rootBytes - 1);
  r.root = task->root.c_str();
  r.rootLength = task->root.size();
  if (!entry::rootFits(r.root, r.rootLength)) {
    // Refused like a call without its arguments: nothing is locked, nothing read.
    storeU32(st.data + state::kStatus, static_cast<uint32_t>(CacheStatus::NoCache));
    storeU32(st.data + state::kLockHandle, static_cast<uint32_t>(-1));
    return refused(env, form);
  }
  if (hints != nullptr && js::isTypedArray(env, hints)) {
    r.hasHints = true;
    r.hints = cache::pinArray(env, hints, &task->hints, &r.hintBytes);
    if (hintCount != nullptr) napi_get_value_uint32(env, hintCount, &r.hintCount);
  }
  if (InputRef::anyFailed(env, {&task->list, &task->rootArray, &task->hints})) {
    return Napi::Value();
  }

  const uint8_t* s = st.data;
  std::memcpy(r.expectedFingerprint, s + state::kFingerprint, 16);
  static constexpr uint8_t kZero[16] = {};
  r.hasFingerprint = std::memcmp(r.expectedFingerprint, kZero, 16) != 0;
  r.expectedVersion = loadU32(s + state::kVersion);
  r.lockTimeoutMs = static_cast<int32_t>(loadU32(s + state::kLockTimeoutMs));
  r.requestedCount = loadU32(s + state::kFileCount);
  r.reportChanges = (loadU32(s + state::kOpenFlags) & state::kReportChanges) != 0;
  r.storedList = form == Form::StoredAnswer && r.listBytes == 0;
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

napi_value argOrNull(const Napi::CallbackInfo& info, size_t i) {
  return info.Length() > i ? static_cast<napi_value>(info[i]) : nullptr;
}

}  // namespace

Napi::Value cacheOpen(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  cache::StateBuffer st = cache::stateBufferArg(info);
  if (!st) return cache::resolvedPromise(env, zeroImage(env));
  if (info.Length() < 3) return queueOpen(env, st, nullptr, nullptr, nullptr, nullptr, Form::Image);
  return queueOpen(env, st, info[1], info[2], argOrNull(info, 3), argOrNull(info, 4), Form::Image);
}

// The expected version and fingerprint (16 bytes; none when all zero or not given) of the
// class's opens, and its open flags: it always asks for changes.
void sessionHeader(const Napi::CallbackInfo& info, uint8_t* s, size_t versionAt) {
  napi_env env = info.Env();
  storeU32(s + state::kVersion, info.Length() > versionAt ? js::u32(info, versionAt) : 0);
  js::Bytes fp = info.Length() > versionAt + 1 ? js::bytes(env, info[versionAt + 1]) : js::Bytes{};
  std::memset(s + state::kFingerprint, 0, 16);
  if (fp.data != nullptr && js::byteLength(env, info[versionAt + 1]) == 16) {
    std::memcpy(s + state::kFingerprint, fp.data, 16);
  }
  storeU32(s + state::kOpenFlags, state::kReportChanges);
}

// (state, fileList, fileCount, rootDir, version, fingerprint, hints, hintCount): the open of
// the cache class, which reports changes. The expected version and fingerprint (16 bytes; none
// when all zero or not given) and the list's count are taken as arguments.
Napi::Value cacheSessionOpen(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  cache::StateBuffer st = cache::stateBufferArg(info);
  if (!st) return refused(env, Form::Answer);
  storeU32(st.data + state::kFileCount, info.Length() >= 3 ? js::u32(info, 2) : 0);
  sessionHeader(info, st.data, 4);
  return queueOpen(env, st, argOrNull(info, 1), argOrNull(info, 3), argOrNull(info, 6),
                   argOrNull(info, 7), Form::Answer);
}

// (state, rootDir, version, fingerprint): the class's open for a caller that learns its list
// only later (tarvik changed, while git lists the tree). It checks the files the cache file
// records as if they had been listed, when a caller could have listed them (in ascending byte
// order, each fitting after the root; otherwise the list is one of no files), and its answer's
// `stored` is that list, for the caller to compare with the one it learns.
Napi::Value cacheSessionOpenStored(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  cache::StateBuffer st = cache::stateBufferArg(info);
  if (!st) return refused(env, Form::StoredAnswer);
  storeU32(st.data + state::kFileCount, 0);
  sessionHeader(info, st.data, 2);
  // An empty list: the open takes the stored one in its place.
  void* data = nullptr;
  napi_value bytes = nullptr;
  napi_value empty = nullptr;
  if (napi_create_arraybuffer(env, 0, &data, &bytes) != napi_ok ||
      napi_create_typedarray(env, napi_uint8_array, 0, bytes, 0, &empty) != napi_ok) {
    return Napi::Value(env, js::throwLast(env));
  }
  return queueOpen(env, st, empty, argOrNull(info, 1), nullptr, nullptr, Form::StoredAnswer);
}

}  // namespace tarvik
