/*
 * Tells JavaScript, through a fresh object of two booleans, whether AVX2 and AVX-512F code can run
 * on this machine.
 */
#include "addon/exports.h"

namespace tarvik {

Napi::Value getCpuFeatures(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  __builtin_cpu_init();
  Napi::Object result = Napi::Object::New(env);
  result.Set("avx2", Napi::Boolean::New(env, __builtin_cpu_supports("avx2") != 0));
  result.Set("avx512", Napi::Boolean::New(env, __builtin_cpu_supports("avx512f") != 0));
  return result;
}

}  // namespace tarvik
