// The stream exports' side of StreamState: recognising the externals streamAllocState makes,
// and holding a state busy for a background task. JavaScript thread only.
#pragma once

#include <node_api.h>

#include "hash/stream.h"

namespace tarvik::stream {

// The stream functions' messages, shared with the file-ingestion exports.
inline constexpr const char* kInvalidMessage =
    "Invalid stream state: expected object from streamAllocState()";
inline constexpr const char* kBusyMessage =
    "XxHash128Stream: cannot use state while an async operation is pending \xe2\x80\x94 await "
    "it first";

// The state behind `value` when it is an external made by streamAllocState (recognised by its
// Node-API type tag, so foreign externals are never read), else null. Throws nothing.
StreamState* peek(napi_env env, napi_value value);

// The common validation of every stream function taking a state: throws the TypeError for a
// non-state and, unless `allowBusy`, the busy Error; returns null after throwing.
StreamState* fromValue(napi_env env, napi_value value, bool allowBusy = false);

// Holds a state busy for a background task: validates it (throwing as fromValue does, and then
// holding nothing), marks it busy and keeps a reference to its external so it cannot be
// collected. release() marks it idle again; call it in OnOK/OnError before settling. The
// destructor releases too, so a task dropped unstarted (an argument conversion threw after
// the state was taken) never leaves it busy. JavaScript thread only.
class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() { reset(); }

  // False (with the exception thrown) when `value` is not an idle state.
  bool acquire(napi_env env, napi_value value);
  void release() {
    if (held_) state_->markIdle();
    held_ = false;
  }
  // Releases and drops the reference.
  void reset();

  StreamState* state() const { return state_; }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  StreamState* state_ = nullptr;
  bool held_ = false;
};

}  // namespace tarvik::stream
