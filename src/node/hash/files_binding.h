// Shared by the file-digest bindings and the stream ingestion bindings. JavaScript thread
// only, except the tasks' Execute.
#pragma once

#include <napi.h>

#include <cstdint>

#include "hash/hash.h"
#include "hash/xxh3.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik::files {

// Copies a 16-byte digest into the pinned output at `offset`, if the array (measured again in
// bytes now) still has room: it may have been detached or shrunk while the task ran.
void writeDigest(napi_env env, const InputRef& out, uint32_t offset, const uint8_t* digest);

// The contents of every file of a list, in order, through one running hash: either a fresh
// state whose digest goes to `out` (encodedPathsDigestFilesSequentialTo), or a stream's own
// state (streamAddFilesSequential), which goes back to idle when the task settles.
class SequentialFilesTask : public PromiseTask {
 public:
  SequentialFilesTask(napi_env env, bool throwOnError);

  InputRef paths;
  InputRef out;  // digest form only

  void setOutput(uint32_t offset, size_t room) {
    outOffset_ = offset;
    room_ = room;
  }

  Step Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& e) override;

 protected:
  // Stream form: the state fed instead of a fresh one, and how to hand it back.
  XXH3_state_t* target_ = nullptr;
  virtual void settleStream() {}

 private:
  bool throwOnError_;
  uint32_t outOffset_ = 0;
  size_t room_ = 0;
  uint8_t result_[16] = {};
};

// The per-file Digest128s of a list, computed in parallel on the pool; what is done with them
// (hash them into the output, or feed them into a stream) is the kind's own `deliver`.
class ParallelFilesTask : public PromiseTask {
 public:
  struct Messages {
    const char* tooSmall;  // null: no output, no room check
    const char* outOfMemory;
    const char* unreadable;
  };

  ParallelFilesTask(napi_env env, const Messages& messages, int concurrency, bool throwOnError)
      : PromiseTask(env),
        messages_(messages),
        concurrency_(concurrency),
        throwOnError_(throwOnError) {}

  InputRef paths;
  void setConcurrency(int concurrency) { concurrency_ = concurrency; }

  Step Execute() final;

 protected:
  // Pool thread that ended the batch, or the Execute thread for an empty list (digests null,
  // n 0). Sets `error` or finishes the work; the task is completed right after.
  virtual void deliver(const uint8_t* digests, size_t n) = 0;

  size_t room_ = SIZE_MAX;
  // Set before queueing when the kind wants every entry's filehash::Outcome in `status_`.
  bool keepStatus_ = false;
  // n * 16 and n bytes once the list is parsed; a kind may take them over in OnOK.
  MallocPtr<uint8_t> digests_;
  MallocPtr<uint8_t> status_;

 private:
  static void finish(void* owner);

  Messages messages_;
  int concurrency_;
  bool throwOnError_;
  EntryTable entries_;
  ParallelFileDigests batch_;
};

}  // namespace tarvik::files
