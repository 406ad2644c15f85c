// Whether a cache file changed since the add-on last saw it, from its stat hash alone: no lock,
// no read. Both run on the JavaScript thread.
#include "cache/state.h"
#include "node/cache/cache_binding.h"
#include "node/exports.h"

namespace tarvik {

Napi::Value cacheStatHash(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  cache::StateBuffer state = cache::stateBufferArg(info);
  StatHash current;
  bool changed = !state || !currentStatHash(state.path(), &current) ||
                 !statHashRemembered(state.data, current);
  return Napi::Boolean::New(env, changed);
}

Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info) {
  cache::StateBuffer state = cache::stateBufferArg(info);
  if (state) {
    StatHash current;  // zero when the file cannot be opened or stat'ed
    if (!currentStatHash(state.path(), &current)) current = StatHash{};
    storeU64(state.data + state::kStatHashLow, current.low);
    storeU64(state.data + state::kStatHashHigh, current.high);
  }
  return info.Env().Undefined();
}

}  // namespace tarvik
