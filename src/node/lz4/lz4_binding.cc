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

// The synchronous forms return Buffers from Node's own allocator, which V8 frees as soon as
// they are collected: an adopted block is freed only once the event loop turns, so a loop of
// synchronous calls would hold every output until it ends. Blocks up to this size are coded
// on the stack.
constexpr size_t kCopiedBlock = 16384;

// buffer.subarray(begin, end): a Buffer sharing the ArrayBuffer. Null, with the error thrown,
// when it cannot be made. `subarray` is the method, when the caller has it at hand.
napi_value view(napi_env env, napi_value buffer, size_t begin, size_t end,
                napi_value subarray = nullptr) {
  napi_value args[2] = {nullptr, nullptr};
  napi_value result = nullptr;
  if ((subarray == nullptr &&
       napi_get_named_property(env, buffer, "subarray", &subarray) != napi_ok) ||
      napi_create_double(env, static_cast<double>(begin), &args[0]) != napi_ok ||
      napi_create_double(env, static_cast<double>(end), &args[1]) != napi_ok ||
      napi_call_function(env, buffer, subarray, 2, args, &result) != napi_ok) {
    js::throwLast(env);
    return nullptr;
  }
  return result;
}

// A fresh output of `size` (1 or more) bytes from Node's allocator, about to be written once.
// From lz4::kLargeOutput on, the Buffer is larger by lz4::kHugeSlack and the output starts on
// its first 2 MiB boundary, so that the whole output sits on huge pages; the slack is never
// touched and holds no memory. The result is then a view (finish()). Its fresh pages are
// cleared by pool threads ahead of the decoder (lz4/prefault.h); the block of a collected
// result is never reused, since nothing tells the add-on of a collection in time.
struct FreshOutput {
  napi_value buffer = nullptr;
  uint8_t* data = nullptr;  // null, with the Node-API error thrown, when none could be made
  size_t offset = 0;

  FreshOutput() = default;
  FreshOutput(napi_env env, size_t size) {
    const bool large = size >= lz4::kLargeOutput;
    void* base = nullptr;
    if (napi_create_buffer(env, large ? size + lz4::kHugeSlack : size, &base, &buffer) != napi_ok) {
      js::throwLast(env);
      return;
    }
    data = large ? lz4::hugeStart(base, size) : static_cast<uint8_t*>(base);
    offset = static_cast<size_t>(data - static_cast<uint8_t*>(base));
  }
  // The Buffer over the first `used` bytes of the output.
  napi_value finish(napi_env env, size_t used, size_t size) const {
    return used == size && size < lz4::kLargeOutput ? buffer
                                                    : view(env, buffer, offset, offset + used);
  }
};

// From this input size on, lz4CompressBlock compresses straight into a fresh output of the
// bound's size and returns a Buffer over the block at its start, with no scratch block and no
// copy. The unused tail stays with the ArrayBuffer (its byteLength is larger) but holds no
// memory: its whole pages are given back.
constexpr size_t kViewedInput = size_t{8} << 20;

// Small outputs of the synchronous forms are carved, one after another, from a slab Buffer of
// kSlabSize bytes, as Node's own pool serves small Buffer.allocUnsafe calls: a view into the
// slab costs far less than a Buffer of its own. A view keeps its whole slab alive, so only
// reservations up to kSlabPiece use it; the room of a failed call is used again. Results share
// `buffer` with their neighbours, which is documented. State in AddonData, JavaScript thread
// only.
constexpr uint32_t kSlabSize = 65536;
constexpr size_t kSlabPiece = 8192;

// Room for `reserve` (at most kSlabPiece) bytes at the slab's free end. Null, with the error
// thrown, when no slab could be had.
uint8_t* slabRoom(napi_env env, AddonData* d, size_t reserve) {
  if (d->slabData != nullptr && kSlabSize - d->slabUsed >= reserve) {
    return d->slabData + d->slabUsed;
  }
  napi_value slab = nullptr;
  void* data = nullptr;
  napi_ref ref = nullptr;
  if (napi_create_buffer(env, kSlabSize, &data, &slab) != napi_ok ||
      napi_create_reference(env, slab, 1, &ref) != napi_ok) {
    js::throwLast(env);
    return nullptr;
  }
  if (d->slab != nullptr) napi_delete_reference(env, d->slab);
  if (d->subarray == nullptr) {
    napi_value fn = nullptr;
    if (napi_get_named_property(env, slab, "subarray", &fn) != napi_ok ||
        napi_create_reference(env, fn, 1, &d->subarray) != napi_ok) {
      d->subarray = nullptr;
    }
  }
  d->slab = ref;
  d->slabData = static_cast<uint8_t*>(data);
  d->slabUsed = 0;
  return d->slabData;
}

// Whether the slab can take a result of the call: the reservation is small, and the input is
// not in the slab's free room (which the caller may reach through a result's `buffer`; the
// results themselves are never written again).
bool slabFits(const AddonData* d, size_t reserve, const ByteRange& input) {
  if (d == nullptr || reserve > kSlabPiece) return false;
  const uint8_t* room = d->slabData + d->slabUsed;
  return d->slabData == nullptr || input.data + input.length <= room ||
         input.data >= d->slabData + kSlabSize;
}

// The `size` bytes just written at the slab's free end, as a Buffer; their room (rounded to 8
// bytes) is taken.
napi_value takeFromSlab(napi_env env, AddonData* d, size_t size) {
  napi_value slab = nullptr;
  napi_value subarray = nullptr;
  if (napi_get_reference_value(env, d->slab, &slab) != napi_ok ||
      (d->subarray != nullptr &&
       napi_get_reference_value(env, d->subarray, &subarray) != napi_ok)) {
    return js::throwLast(env);
  }
  const size_t begin = d->slabUsed;
  napi_value result = view(env, slab, begin, begin + size, subarray);
  if (result != nullptr) d->slabUsed = static_cast<uint32_t>((begin + size + 7) & ~size_t{7});
  return result;
}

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
  ~BlockTask() override { std::free(output_.data); }

 public:
  // Throws when the input could not be taken; the task is then not to be queued.
  bool inputFailed(napi_env env) const { return InputRef::anyFailed(env, {&input_}); }

 protected:
  void OnOK() override {
    if (output_.data == nullptr) {
      Napi::Value empty = emptyBuffer(env);
      if (!empty.IsEmpty()) Resolve(empty);
      return;
    }
    lz4::Block block = output_;
    output_ = {};  // the Buffer's finalizer frees it from now on, even when adoption fails
    napi_value buffer = js::adoptMalloced(env, block.data, block.size);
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
  lz4::Block output_;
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
    fail(lz4::decompressToNew(source_, sourceLength_, size_, output_, &addon->pool),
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
  const size_t capacity = lz4::compressBound(range.length);
  AddonData* addon = addonData(env);
  if (slabFits(addon, capacity, range)) {
    uint8_t* room = slabRoom(env, addon, capacity);
    if (room == nullptr) return Napi::Value();
    const size_t size = lz4::compressInto(range.data, range.length, room, capacity);
    if (size == 0) {
      js::throwError(env, "lz4CompressBlock: compression failed");
      return Napi::Value();
    }
    return Napi::Value(env, takeFromSlab(env, addon, size));
  }
  if (range.length >= kViewedInput) {
    FreshOutput out(env, capacity);
    if (out.data == nullptr) return Napi::Value();
    const size_t size = lz4::compressInto(range.data, range.length, out.data, capacity);
    if (size == 0) {
      js::throwError(env, "lz4CompressBlock: compression failed");
      return Napi::Value();
    }
    lz4::releaseTail(out.data, size, capacity);
    return Napi::Value(env, out.finish(env, size, capacity));
  }
  // Small blocks are coded on the stack, the others into a bound-sized scratch block; either
  // way the result is copied into a Buffer from Node's allocator (see kCopiedBlock).
  uint8_t onStack[lz4::compressBound(kCopiedBlock)];
  lz4::MallocBlock scratch;
  uint8_t* block = onStack;
  if (capacity > sizeof onStack) {
    scratch.reset(static_cast<uint8_t*>(lz4::allocateOutput(capacity)));
    if (scratch == nullptr) {
      js::throwError(env, "lz4CompressBlock: out of memory");
      return Napi::Value();
    }
    block = scratch.get();
  }
  const size_t size = lz4::compressInto(range.data, range.length, block, capacity);
  if (size == 0) {
    js::throwError(env, "lz4CompressBlock: compression failed");
    return Napi::Value();
  }
  FreshOutput out(env, size);
  if (out.data == nullptr) return Napi::Value();
  std::memcpy(out.data, block, size);
  return Napi::Value(env, out.finish(env, size, size));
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
  AddonData* addon = addonData(env);
  const bool slab = slabFits(addon, size, range);
  FreshOutput out = slab ? FreshOutput() : FreshOutput(env, size);
  uint8_t* data = slab ? slabRoom(env, addon, size) : out.data;
  if (data == nullptr) return Napi::Value();
  if (!lz4::decompressIntoFresh(range.data, range.length, data, size,
                                addon != nullptr ? &addon->pool : nullptr)) {
    js::throwError(env, "lz4DecompressBlock: decompression failed");
    return Napi::Value();
  }
  return Napi::Value(env, slab ? takeFromSlab(env, addon, size) : out.finish(env, size, size));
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
