// filesEqual: compares two files on a pool thread and resolves with a boolean; never rejects.
#include <memory>
#include <string>

#include "hash/compare.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {
namespace {

class FilesEqualTask final : public PromiseTask {
 public:
  FilesEqualTask(napi_env env, std::string a, std::string b)
      : PromiseTask(env), pathA(std::move(a)), pathB(std::move(b)) {}

  Step Execute() override {
    // A NUL inside a string would make open() see a shorter, different name; no file is
    // called that, so it cannot be opened and the answer is false.
    if (pathA.find('\0') != std::string::npos || pathB.find('\0') != std::string::npos) {
      return Step::Done;
    }
    equal = filecompare::equal(pathA.c_str(), pathB.c_str());
    return Step::Done;
  }
  void OnOK() override { Resolve(Napi::Boolean::New(Env(), equal)); }

 private:
  std::string pathA;
  std::string pathB;
  bool equal = false;  // written by the pool thread, read after completion
};

}  // namespace

Napi::Value filesEqual(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  // A non-string throws its TypeError, and nothing is started.
  std::string b = js::utf8(env, info[1]);
  if (js::exceptionPending(env)) return Napi::Value();
  std::string a = js::utf8(env, info[0]);
  if (js::exceptionPending(env)) return Napi::Value();
  auto task = std::make_unique<FilesEqualTask>(env, std::move(a), std::move(b));
  return Napi::Value(env, PromiseTask::Queue(std::move(task)));
}

}  // namespace tarvik
