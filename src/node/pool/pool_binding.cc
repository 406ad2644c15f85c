/*
 * Lets JavaScript trim its environment's worker pool.
 */
#include "node/addon.h"
#include "node/exports.h"

namespace tarvik {

Napi::Value poolTrim(const Napi::CallbackInfo& info) {
  // Null after a failed initialisation, exports notwithstanding.
  if (AddonData* data = addonData(info.Env())) data->pool.trim();
  return info.Env().Undefined();
}

}  // namespace tarvik
