#include "node/exports.h"

namespace tarvik {

Napi::Value getCpuFeatures(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
#if defined(__x86_64__)
  __builtin_cpu_init();
  bool avx2 = __builtin_cpu_supports("avx2") != 0;
  bool avx512 = __builtin_cpu_supports("avx512f") != 0;
#else
  // Both are x86 extensions: an arm64 processor has neither.
  bool avx2 = false;
  bool avx512 = false;
#endif
  Napi::Object result = Napi::Object::New(env);
  result.Set("avx2", Napi::Boolean::New(env, avx2));
  result.Set("avx512", Napi::Boolean::New(env, avx512));
  return result;
}

}  // namespace tarvik
