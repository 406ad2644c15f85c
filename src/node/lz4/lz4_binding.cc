// JavaScript entry points of the LZ4 block operations. All run on the JavaScript thread; the
// Async forms hand the coding to a pool thread through a PromiseTask.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lz4/lz4.h"
#include "node/exports.h"
#include "node/js.h"
#include "node/task.h"

namespace tarvik {
namespace {

// The bytes an export works on: a slice of its input typed array.
struct ByteRange {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// Resolves (offset, length) arguments against an input of `size` bytes. The offset is present
// when the call has that many arguments; the length also counts as absent when it is
// undefined (null reads as 0). False, with a RangeError thrown, when the range does not fit.
bool resolveByteRange(const Napi::CallbackInfo& info, const js::Bytes& input, size_t offsetArg,
                      size_t lengthArg, ByteRange& range) {
  napi_env env = info.Env();
  const size_t size = input.length;
  const bool hasOffset = info.Length() > offsetArg;
  const uint64_t offset = hasOffset ? js::u32(info, offsetArg) : 0;
  uint64_t length;
  if (info.Length() > lengthArg && !info[lengthArg].IsUndefined()) {
    length = js::u32(info, lengthArg);
    if (offset > size) {
      js::throwRange(env, "offset exceeds buffer length");
      return false;
    }
    if (length > size || offset > size - length) {
      js::throwRange(env, "offset + length exceeds buffer length");
      return false;
    }
  } else {
    if (offset > size) {
      js::throwRange(env, "offset exceeds buffer length");
      return false;
    }
    length = size - offset;
  }
  range.data = input.data + offset;
  range.length = length;
  return true;
}

// The writable tail of an output typed array from an optional output offset argument. False,
// with a RangeError thrown, when the offset lies beyond the array.
bool resolveOutput(const Napi::CallbackInfo& info, size_t outputArg, size_t offsetArg,
                   js::Bytes& out) {
  js::Bytes output = js::bytes(info.Env(), info[outputArg]);
  const uint64_t offset = info.Length() > offsetArg ? js::u32(info, offsetArg) : 0;
  if (offset > output.length) {
    js::throwRange(info.Env(), "outputOffset exceeds output buffer");
    return false;
  }
  out.data = output.data + offset;
  out.length = output.length - offset;
  return true;
}

// A new Buffer of `size` bytes from Node's allocator, written in place. Null, with the Node-API
// error thrown, when it cannot be made.
napi_value nodeBuffer(napi_env env, size_t size, uint8_t** data) {
  napi_value buffer = nullptr;
  void* base = nullptr;
  if (napi_create_buffer(env, size, &base, &buffer) != napi_ok) return js::throwLast(env);
  *data = static_cast<uint8_t*>(base);
  return buffer;
}

// The pool of small synchronous results (lz4::OutputSource::Pooled): views into one slab
// Buffer at a time, whose ArrayBuffer is marked untransferable so that a transfer of a result's
// `buffer` copies it and never moves it, as for Node's own pool. The slab is looked at again on
// every call (anything may have happened to it in JavaScript since): only while it is still
// attached and the same memory is its free room written. A view is made as Node's pool makes
// its own, by constructing Buffer's view class (Buffer[Symbol.species]) over the slab's
// ArrayBuffer: calling the slab's `subarray` instead looks that class up again on every call,
// at several times the cost (bench/NOTES.md).
class Pool {
 public:
  explicit Pool(napi_env env) : env_(env), data_(addonData(env)) {}

  // Room for `reserve` (at most lz4::kPooledOutput) bytes at the free end of an attached,
  // untransferable slab, not overlapping `input` (which a caller may have placed there through
  // a result's `buffer`). Null when there is none (the caller then makes a Buffer of its own);
  // an exception is pending only when Node-API failed.
  uint8_t* room(size_t reserve, const ByteRange& input) {
    if (data_ == nullptr || js::exceptionPending(env_)) return nullptr;
    if (!attached() || lz4::kPoolSlab - data_->slabUsed < reserve) {
      if (!fresh()) return nullptr;
    }
    uint8_t* at = data_->slabData + data_->slabUsed;
    if (input.data < at + reserve && at < input.data + input.length) return nullptr;
    return at;
  }

  // The `size` bytes just written at the room, as a Buffer; their room (rounded to 8 bytes) is
  // taken. Null with the Node-API error thrown when the view cannot be made.
  napi_value take(size_t size) {
    napi_value args[3] = {nullptr, nullptr, nullptr};
    napi_value result = nullptr;
    const size_t begin = data_->slabUsed;
    if (napi_get_typedarray_info(env_, slab_, nullptr, nullptr, nullptr, &args[0], nullptr) !=
            napi_ok ||
        napi_create_uint32(env_, static_cast<uint32_t>(begin), &args[1]) != napi_ok ||
        napi_create_uint32(env_, static_cast<uint32_t>(size), &args[2]) != napi_ok ||
        napi_new_instance(env_, view_, 3, args, &result) != napi_ok) {
      return js::throwLast(env_);
    }
    data_->slabUsed = static_cast<uint32_t>((begin + size + 7) & ~size_t{7});
    return result;
  }

 private:
  // Whether the current slab is still the memory the add-on wrote (a slab that JavaScript
  // detached, by any means, reads as empty and is never written again).
  bool attached() {
    if (data_->slab == nullptr || data_->bufferView == nullptr ||
        napi_get_reference_value(env_, data_->slab, &slab_) != napi_ok || slab_ == nullptr ||
        napi_get_reference_value(env_, data_->bufferView, &view_) != napi_ok) {
      return false;
    }
    void* bytes = nullptr;
    size_t length = 0;
    return napi_get_buffer_info(env_, slab_, &bytes, &length) == napi_ok &&
           bytes == data_->slabData && length == lz4::kPoolSlab;
  }

  // A new slab, marked untransferable. False when the mark, the view class (one whose views
  // are Buffers, checked once), or anything else cannot be had.
  bool fresh() {
    napi_value mark = js::runOnce(
        env_, &data_->untransferable,
        "globalThis.process?.getBuiltinModule?.('node:worker_threads')?.markAsUntransferable");
    napi_value view = js::runOnce(env_, &data_->bufferView,
                                  "(() => { const View = Buffer[Symbol.species]; try { return "
                                  "Object.getPrototypeOf(new View(new ArrayBuffer(8), 8, 0)) === "
                                  "Buffer.prototype ? View : undefined; } catch {} })()");
    if (!isFunction(mark) || !isFunction(view)) return false;
    napi_value slab = nullptr;
    napi_value arrayBuffer = nullptr;
    napi_value ignored = nullptr;
    void* bytes = nullptr;
    napi_ref ref = nullptr;
    if (napi_create_buffer(env_, lz4::kPoolSlab, &bytes, &slab) != napi_ok ||
        napi_get_typedarray_info(env_, slab, nullptr, nullptr, nullptr, &arrayBuffer, nullptr) !=
            napi_ok ||
        napi_call_function(env_, mark, mark, 1, &arrayBuffer, &ignored) != napi_ok ||
        napi_create_reference(env_, slab, 1, &ref) != napi_ok) {
      if (js::exceptionPending(env_)) napi_get_and_clear_last_exception(env_, &ignored);
      return false;
    }
    if (data_->slab != nullptr) napi_delete_reference(env_, data_->slab);
    data_->slab = ref;
    data_->slabData = static_cast<uint8_t*>(bytes);
    data_->slabUsed = 0;
    slab_ = slab;
    view_ = view;
    return true;
  }

  bool isFunction(napi_value value) {
    napi_valuetype type = napi_undefined;
    return value != nullptr && napi_typeof(env_, value, &type) == napi_ok && type == napi_function;
  }

  napi_env env_;
  AddonData* data_;
  napi_value slab_ = nullptr;
  napi_value view_ = nullptr;
};

Napi::Value emptyBuffer(napi_env env) {
  napi_value result = nullptr;
  if (napi_create_buffer(env, 0, nullptr, &result) != napi_ok) js::throwLast(env);
  return Napi::Value(env, result);
}

// The input of an Async export must be a typed array: anything else throws the Node-API error.
bool viewInput(const Napi::CallbackInfo& info) {
  js::Bytes ignored;
  return js::viewTypedArray(info.Env(), info[0], &ignored);
}

// Common shape of both block tasks: the pinned input range and the output block it owns until
// OnOK hands it to JavaScript.
class BlockTask : public PromiseTask {
 protected:
  BlockTask(napi_env env, napi_value input, ByteRange range, uint64_t work)
      : PromiseTask(env),
        input_(env, input),
        source_(input_.translate(range.data)),
        sourceLength_(range.length) {
    bulk = work >= kBulkBytes;
  }

  // A block this large takes a millisecond or more: it waits behind small tasks.
  static constexpr uint64_t kBulkBytes = 256 * 1024;

 public:
  // Throws when the input could not be taken; the task is then not to be queued.
  bool inputFailed(napi_env env) const { return InputRef::anyFailed(env, {&input_}); }

 protected:
  void OnOK() override {
    if (!output_) {
      Napi::Value empty = emptyBuffer(env);
      if (!empty.IsEmpty()) Resolve(empty);
      return;
    }
    // The Buffer's finalizer frees the block from now on, even when adoption fails.
    const size_t size = output_.size();
    napi_value buffer = js::adopt<&lz4::freeOutput>(env, output_.release(), size);
    if (buffer != nullptr) Resolve(buffer);
  }

  // Pool thread: the task's message for a codec status other than Ok.
  void fail(lz4::Status status, const char* outOfMemory, const char* failed) {
    if (status == lz4::Status::OutOfMemory) error = outOfMemory;
    if (status == lz4::Status::Failed) error = failed;
  }

  InputRef input_;
  const uint8_t* source_;
  uint64_t sourceLength_;
  lz4::OutputBlock output_;
};

class CompressTask final : public BlockTask {
 public:
  CompressTask(napi_env env, napi_value input, ByteRange range)
      : BlockTask(env, input, range, range.length) {}

  Step Execute() override {
    if (sourceLength_ == 0) return Step::Done;
    if (sourceLength_ > lz4::kMaxInputSize) {
      error = "lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE";
      return Step::Done;
    }
    // The shrink happens here rather than at delivery: it is the pool's work, not JavaScript's.
    fail(lz4::compressToNew(source_, sourceLength_, output_),
         "lz4CompressBlockAsync: out of memory", "lz4CompressBlockAsync: compression failed");
    return Step::Done;
  }
};

class DecompressTask final : public BlockTask {
 public:
  DecompressTask(napi_env env, napi_value input, ByteRange range, uint32_t size)
      : BlockTask(env, input, range, size), size_(size) {}

  Step Execute() override {
    if (size_ == 0) return Step::Done;
    if (sourceLength_ > lz4::kMaxCompressedSize) {
      error = "lz4DecompressBlockAsync: size exceeds INT_MAX";
      return Step::Done;
    }
    const lz4::OutputPlan plan =
        lz4::planOutput(lz4::Coding::Decompress, lz4::Caller::Async, size_);
    fail(lz4::decompressToNew(source_, sourceLength_, size_, output_,
                              plan.prefault ? &addon->pool : nullptr),
         "lz4DecompressBlockAsync: out of memory", "lz4DecompressBlockAsync: decompression failed");
    return Step::Done;
  }

 private:
  uint32_t size_;
};

template <class Task>
napi_value queueBlock(napi_env env, std::unique_ptr<Task> task) {
  if (task->inputFailed(env)) return nullptr;
  return PromiseTask::Queue(std::move(task));
}

}  // namespace

Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  ByteRange range;
  if (!resolveByteRange(info, js::bytes(env, info[0]), 1, 2, range)) return Napi::Value();
  if (range.length == 0) return emptyBuffer(env);
  if (range.length > lz4::kMaxInputSize) {
    js::throwRange(env, "lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE");
    return Napi::Value();
  }
  const lz4::OutputPlan plan =
      lz4::planOutput(lz4::Coding::Compress, lz4::Caller::Sync, range.length);
  if (plan.source == lz4::OutputSource::Pooled) {
    Pool pool(env);
    if (uint8_t* room = pool.room(plan.capacity, range)) {
      const size_t size = lz4::compressInto(range.data, range.length, room, plan.capacity);
      if (size == 0) {
        js::throwError(env, "lz4CompressBlock: compression failed");
        return Napi::Value();
      }
      return Napi::Value(env, pool.take(size));
    }
    if (js::exceptionPending(env)) return Napi::Value();
  }
  uint8_t onStack[lz4::kStackScratch];
  lz4::OutputBlock scratch;
  uint8_t* block = onStack;
  if (plan.capacity > sizeof onStack) {
    scratch = lz4::OutputBlock::allocate(plan.capacity);
    if (!scratch) {
      js::throwError(env, "lz4CompressBlock: out of memory");
      return Napi::Value();
    }
    block = scratch.data();
  }
  const size_t size = lz4::compressInto(range.data, range.length, block, plan.capacity);
  if (size == 0) {
    js::throwError(env, "lz4CompressBlock: compression failed");
    return Napi::Value();
  }
  uint8_t* data = nullptr;
  napi_value out = nodeBuffer(env, size, &data);
  if (out != nullptr) std::memcpy(data, block, size);
  return Napi::Value(env, out);
}

Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  ByteRange range;
  js::Bytes output;
  if (!resolveByteRange(info, js::bytes(env, info[0]), 3, 4, range) ||
      !resolveOutput(info, 1, 2, output)) {
    return Napi::Value();
  }
  if (range.length == 0) return Napi::Number::New(env, 0);
  if (range.length > lz4::kMaxInputSize) {
    js::throwRange(env, "lz4CompressBlockTo: input exceeds LZ4_MAX_INPUT_SIZE");
    return Napi::Value();
  }
  size_t written = lz4::compressInto(range.data, range.length, output.data, output.length);
  if (written == 0) {
    js::throwError(env, "lz4CompressBlockTo: output buffer too small or compression failed");
    return Napi::Value();
  }
  return Napi::Number::New(env, static_cast<double>(written));
}

Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (!viewInput(info)) return Napi::Value();
  ByteRange range;
  if (!resolveByteRange(info, js::bytes(env, info[0]), 1, 2, range)) return Napi::Value();
  return Napi::Value(env, queueBlock(env, std::make_unique<CompressTask>(env, info[0], range)));
}

Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  const uint32_t size = js::u32(info, 1);
  ByteRange range;
  if (!resolveByteRange(info, js::bytes(env, info[0]), 2, 3, range)) return Napi::Value();
  if (size == 0) return emptyBuffer(env);
  if (size > lz4::kMaxDecompressedSize) {
    js::throwRange(env, "lz4DecompressBlock: size exceeds 512 MiB");
    return Napi::Value();
  }
  if (range.length > lz4::kMaxCompressedSize) {
    js::throwRange(env, "lz4DecompressBlock: input exceeds 2 GiB");
    return Napi::Value();
  }
  const lz4::OutputPlan plan = lz4::planOutput(lz4::Coding::Decompress, lz4::Caller::Sync, size);
  Pool pool(env);
  uint8_t* data =
      plan.source == lz4::OutputSource::Pooled ? pool.room(plan.capacity, range) : nullptr;
  const bool pooled = data != nullptr;
  napi_value out = nullptr;
  if (!pooled && (js::exceptionPending(env) || (out = nodeBuffer(env, size, &data)) == nullptr)) {
    return Napi::Value();
  }
  AddonData* addon = addonData(env);
  if (!lz4::decompressIntoFresh(range.data, range.length, data, size,
                                plan.prefault && addon != nullptr ? &addon->pool : nullptr)) {
    js::throwError(env, "lz4DecompressBlock: decompression failed");
    return Napi::Value();
  }
  return Napi::Value(env, pooled ? pool.take(size) : out);
}

Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  const uint32_t size = js::u32(info, 1);
  ByteRange range;
  js::Bytes output;
  if (!resolveByteRange(info, js::bytes(env, info[0]), 4, 5, range) ||
      !resolveOutput(info, 2, 3, output)) {
    return Napi::Value();
  }
  if (size == 0) return Napi::Number::New(env, 0);
  if (output.length < size) {
    js::throwRange(env, "lz4DecompressBlockTo: uncompressedSize exceeds output space");
    return Napi::Value();
  }
  if (range.length > lz4::kMaxCompressedSize) {
    js::throwRange(env, "lz4DecompressBlockTo: input exceeds 2 GiB");
    return Napi::Value();
  }
  if (!lz4::decompressInto(range.data, range.length, output.data, size)) {
    js::throwError(env, "lz4DecompressBlockTo: decompression failed");
    return Napi::Value();
  }
  return Napi::Number::New(env, size);
}

Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (!viewInput(info)) return Napi::Value();
  const uint32_t size = js::u32(info, 1);
  ByteRange range;
  if (!resolveByteRange(info, js::bytes(env, info[0]), 2, 3, range)) return Napi::Value();
  if (size > lz4::kMaxDecompressedSize) {
    js::throwRange(env, "lz4DecompressBlockAsync: size exceeds 512 MiB");
    return Napi::Value();
  }
  return Napi::Value(env,
                     queueBlock(env, std::make_unique<DecompressTask>(env, info[0], range, size)));
}

Napi::Value lz4CompressBound(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(lz4::compressBound(js::u32(info, 0))));
}

}  // namespace tarvik
