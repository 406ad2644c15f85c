// findProjectRoot, findNearestProjectFiles and their Sync forms.
#include <memory>
#include <new>
#include <string>

#include "node/addon.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"
#include "project/project.h"

namespace tarvik {
namespace {

bool isString(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_string;
}

// A NUL would make the walk see only the part before it; no directory has such a name.
bool holdsNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// A stop path that is missing, not a string, empty or naming no directory (it holds a NUL)
// means no boundary.
std::string optionalPath(const Napi::CallbackInfo& info, size_t i) {
  if (info.Length() <= i || !isString(info.Env(), info[i])) return std::string();
  std::string path = js::utf8(info.Env(), info[i]);
  return holdsNul(path) ? std::string() : path;
}

// The walk from `start`, which names no directory (every answer empty, no error) when it holds
// a NUL.
template <class Walk>
void walkFrom(const std::string& start, const std::string& stop, const std::string& stop2,
              typename Walk::Result& result) {
  if (!holdsNul(start)) Walk::run(start.c_str(), stop.c_str(), stop2.c_str(), result);
}

constexpr const char* kRootKeys[] = {"gitRoot",
                                     "gitSuperRoot",
                                     "nearestPackageJson",
                                     "rootPackageJson",
                                     "nearestTsconfigJson",
                                     "rootTsconfigJson",
                                     "nearestNodeModules",
                                     "rootNodeModules",
                                     "rootLockfile"};
constexpr const char* kNearestKeys[] = {"packageJson", "tsconfigJson", "nodeModules"};

// Results are made by two small functions compiled once per environment around an object
// literal: V8 then builds each object from a ready shape, where setting the properties one by
// one through Node-API costs more than a walk's stat calls.
constexpr const char* kFactorySource =
    "[(a, b, c, d, e, f, g, h, i) => ({ gitRoot: a, gitSuperRoot: b, nearestPackageJson: c, "
    "rootPackageJson: d, nearestTsconfigJson: e, rootTsconfigJson: f, nearestNodeModules: g, "
    "rootNodeModules: h, rootLockfile: i }), "
    "(a, b, c) => ({ packageJson: a, tsconfigJson: b, nodeModules: c })]";

// The factory for `which` (0: root, 1: nearest), or null when it cannot be had. The pair is
// compiled on first use and kept in the environment's AddonData until teardown.
napi_value factory(napi_env env, uint32_t which) {
  AddonData* data = addonData(env);
  if (data == nullptr) return nullptr;
  napi_value array = js::runOnce(env, &data->resultFactories, kFactorySource);
  napi_value fn = nullptr;
  return array != nullptr && napi_get_element(env, array, which, &fn) == napi_ok ? fn : nullptr;
}

// One string per answer, null for an empty one, in key order. Returns null when the object
// cannot be made; a failed string throws the Node-API error instead.
template <size_t N>
napi_value buildResult(napi_env env, uint32_t which, const char* const (&keys)[N],
                       const std::string* const (&values)[N]) {
  napi_value argv[N];
  napi_value null = nullptr;
  napi_get_null(env, &null);
  for (size_t i = 0; i < N; ++i) {
    argv[i] = null;
    if (values[i]->empty()) continue;
#if defined(_WIN32)
    // The walk names paths with '/' (C:/a/b); Windows' own form, as Node's path module gives
    // it there, has '\\'.
    std::string native = *values[i];
    for (char& c : native) {
      if (c == '/') c = '\\';
    }
    const std::string* value = &native;
#else
    const std::string* value = values[i];
#endif
    if (napi_create_string_utf8(env, value->data(), value->size(), &argv[i]) != napi_ok) {
      return js::throwLast(env);
    }
  }
  napi_value object = nullptr;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  if (napi_value fn = factory(env, which)) {
    if (napi_call_function(env, undefined, fn, N, argv, &object) == napi_ok) return object;
    if (js::exceptionPending(env)) return nullptr;
  }
  // Without the factory: the same object, property by property.
  if (napi_create_object(env, &object) != napi_ok) return nullptr;
  napi_property_descriptor props[N] = {};
  for (size_t i = 0; i < N; ++i) {
    props[i].utf8name = keys[i];
    props[i].attributes = napi_default_jsproperty;
    props[i].value = argv[i];
  }
  if (napi_define_properties(env, object, N, props) != napi_ok) return js::throwLast(env);
  return object;
}

napi_value rootObject(napi_env env, const project::RootResult& r) {
  const std::string* const values[] = {&r.gitRoot,
                                       &r.gitSuperRoot,
                                       &r.nearestPackageJson,
                                       &r.rootPackageJson,
                                       &r.nearestTsconfigJson,
                                       &r.rootTsconfigJson,
                                       &r.nearestNodeModules,
                                       &r.rootNodeModules,
                                       &r.rootLockfile};
  return buildResult(env, 0, kRootKeys, values);
}

napi_value nearestObject(napi_env env, const project::NearestResult& r) {
  const std::string* const values[] = {&r.packageJson, &r.tsconfigJson, &r.nodeModules};
  return buildResult(env, 1, kNearestKeys, values);
}

// What distinguishes the two discoveries; the task and the exports are shared.
struct RootWalk {
  using Result = project::RootResult;
  static constexpr const char* kTypeError = "findProjectRoot: startPath must be a string";
  static constexpr const char* kSyncTypeError = "findProjectRootSync: startPath must be a string";
  static constexpr const char* kBuildError = "findProjectRoot: failed to build result object";
  static void run(const char* start, const char* stop, const char* stop2, Result& r) {
    project::findRoot(start, stop, stop2, r);
  }
  static napi_value object(napi_env env, const Result& r) { return rootObject(env, r); }
};

struct NearestWalk {
  using Result = project::NearestResult;
  static constexpr const char* kTypeError = "findNearestProjectFiles: startPath must be a string";
  static constexpr const char* kSyncTypeError =
      "findNearestProjectFilesSync: startPath must be a string";
  static constexpr const char* kBuildError =
      "findNearestProjectFiles: failed to build result object";
  static void run(const char* start, const char* stop, const char* stop2, Result& r) {
    project::findNearest(start, stop, stop2, r);
  }
  static napi_value object(napi_env env, const Result& r) { return nearestObject(env, r); }
};

// The walk on a pool thread. Relative paths are resolved there, against the current
// directory of that moment.
template <class Walk>
class DiscoveryTask final : public PromiseTask {
 public:
  DiscoveryTask(napi_env env, std::string start, std::string stop, std::string stop2)
      : PromiseTask(env),
        start_(std::move(start)),
        stop_(std::move(stop)),
        stop2_(std::move(stop2)) {}

  Step Execute() override {
    walkFrom<Walk>(start_, stop_, stop2_, result_);
    error = result_.error;
    return Step::Done;
  }

  void OnOK() override {
    napi_value object = Walk::object(env, result_);
    if (js::exceptionPending(env)) return;  // delivery reports it as uncaught
    if (object == nullptr) {
      deferred.Reject(Napi::Error::New(Env(), Walk::kBuildError).Value());
      return;
    }
    Resolve(object);
  }

 private:
  std::string start_;
  std::string stop_;
  std::string stop2_;
  typename Walk::Result result_;
};

template <class Walk>
Napi::Value discover(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1 || !isString(env, info[0])) {
    PromiseDeferred deferred(env);
    if (deferred.IsEmpty()) return Napi::Value();
    deferred.Reject(Napi::TypeError::New(env, Walk::kTypeError).Value());
    return deferred.Promise();
  }
  std::string stop = optionalPath(info, 1);
  std::string stop2 = optionalPath(info, 2);
  std::string start = js::utf8(env, info[0]);
  auto task = std::unique_ptr<PromiseTask>(
      new DiscoveryTask<Walk>(env, std::move(start), std::move(stop), std::move(stop2)));
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

template <class Walk>
Napi::Value discoverSync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1 || !isString(env, info[0])) {
    return Napi::Value(env, js::throwType(env, Walk::kSyncTypeError));
  }
  std::string stop = optionalPath(info, 1);
  std::string stop2 = optionalPath(info, 2);
  std::string start = js::utf8(env, info[0]);
  if (js::exceptionPending(env)) return Napi::Value();
  typename Walk::Result result;
  walkFrom<Walk>(start, stop, stop2, result);
  if (result.error != nullptr) return Napi::Value(env, js::throwError(env, result.error));
  napi_value object = Walk::object(env, result);
  if (js::exceptionPending(env)) return Napi::Value();
  if (object == nullptr) return Napi::Value(env, js::throwError(env, Walk::kBuildError));
  return Napi::Value(env, object);
}

}  // namespace

Napi::Value findProjectRoot(const Napi::CallbackInfo& info) {
  return discover<RootWalk>(info);
}
Napi::Value findProjectRootSync(const Napi::CallbackInfo& info) {
  return discoverSync<RootWalk>(info);
}
Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info) {
  return discover<NearestWalk>(info);
}
Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info) {
  return discoverSync<NearestWalk>(info);
}

}  // namespace tarvik
