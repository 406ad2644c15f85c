// The stream exports' side of StreamState: recognising the ArrayBuffers streamAllocState makes,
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

// The state inside `value` when it is an ArrayBuffer made by streamAllocState that holds a
// well-formed state (see StreamState::wellFormed), else null. Throws nothing.
StreamState* peek(napi_env env, napi_value value);

// The common validation of every stream function taking a state: throws the TypeError for a
// non-state and, unless `allowBusy`, the busy Error; returns null after throwing.
StreamState* fromValue(napi_env env, napi_value value, bool allowBusy = false);

// Holds a state busy for a background task. acquire() validates it (throwing as fromValue
// does, and then holding nothing), marks it busy, keeps a reference to its buffer and copies
// the state into the hold's own memory: that copy is all the task's pool thread touches, so
// JavaScript can never pull memory out from under it (a buffer can be detached or transferred
// at any time). release() copies the result back and marks the state idle, if the buffer still
// is what it was (the same memory, still marked busy); a buffer detached or replaced meanwhile
// gets nothing. Call it in OnOK/OnError before settling. The destructor releases too, so a task
// dropped unstarted (an argument conversion threw after the state was taken) never leaves it
// busy. JavaScript thread only, except state() for the task's work.
class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() { reset(); }

  // False (with the exception thrown) when `value` is not an idle state.
  bool acquire(napi_env env, napi_value value);
  void release();
  // Releases and drops the reference.
  void reset();

  // The task's own copy.
  StreamState* state() { return &work_; }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  StreamState* original_ = nullptr;  // where the state lay in the buffer when it was taken
  bool held_ = false;
  alignas(StreamState::kAlignment) StreamState work_;
};

}  // namespace tarvik::stream
