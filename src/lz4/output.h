// Where the result of an allocating LZ4 call lives, decided in one place: the memory the
// add-on owns for outputs (its own mappings for large ones), and the plan that tells a binding
// which memory an output of a given size comes from. Plain C++; nothing here touches Node-API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/memory.h"

namespace tarvik::lz4 {

// From kLargeOutput on, an output is a mapping of its own laid on whole huge pages
// (base/memory.h).
inline constexpr size_t kHugePage = tarvik::kHugePage;
inline constexpr size_t kLargeOutput = kLargeBlock;
// From this size on, a fresh output is faulted in by a pool thread ahead of the decoder
// (lz4/prefault.h); below it the job gained nothing measurable.
inline constexpr size_t kPrefaultFrom = size_t{8} << 20;

// Memory for an output of `size` (1 or more) bytes, released with freeOutput(data, size) and
// nothing else; shrinkOutput keeps its first `used` bytes (base/memory.h).
inline void* allocateOutput(size_t size) {
  return allocateBlock(size);
}
inline void freeOutput(void* data, size_t size) {
  freeBlock(data, size);
}
inline void* shrinkOutput(void* data, size_t size, size_t used) {
  return shrinkBlock(data, size, used);
}

// An output block owned by whoever holds it; released with freeOutput.
class OutputBlock {
 public:
  OutputBlock() = default;
  OutputBlock(void* data, size_t size) : data_(static_cast<uint8_t*>(data)), size_(size) {}
  OutputBlock(OutputBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  OutputBlock& operator=(OutputBlock&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~OutputBlock() { reset(); }

  static OutputBlock allocate(size_t size) { return OutputBlock(allocateOutput(size), size); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

  // Keeps the first `used` bytes; false, with the block as it was, when memory is short.
  bool shrink(size_t used) {
    void* kept = shrinkOutput(data_, size_, used);
    if (kept == nullptr) return false;
    data_ = static_cast<uint8_t*>(kept);
    size_ = used;
    return true;
  }
  // Gives the block up; the caller releases it with freeOutput(data, size).
  uint8_t* release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }
  void reset() {
    if (data_ != nullptr) freeOutput(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Which memory an allocating export codes its output into and hands over.
enum class OutputSource {
  // Nothing to code: a new empty Buffer.
  Empty,
  // A view into a slab Buffer shared by small results of the synchronous forms, as
  // Buffer.allocUnsafe serves small Buffers from Node's pool: a Buffer of its own costs more
  // than coding 4 KiB (2.2x the time of a 4 KiB decompression in the benchmark). The package's
  // checked functions keep a slab of their own for the same results (lib/lz4-slab.js), whose
  // views JavaScript makes for less than the call back into JavaScript that a view made here
  // takes; this one serves the flat functions. The slab's
  // ArrayBuffer is marked untransferable (worker_threads.markAsUntransferable), so a transfer
  // copies it, never moves it, as for Node's pool; where that mark cannot be had, or the input
  // lies in the slab's free room, the output is a NodeBuffer instead.
  Pooled,
  // A Buffer from Node's allocator of exactly the result's size, which V8 frees as soon as it
  // is collected. The synchronous forms use it above the pooled size: the finalizer of an
  // adopted block runs only once the event loop turns, so a loop of synchronous calls would
  // hold every output until it ends.
  NodeBuffer,
  // A block of the add-on's own (allocateOutput) handed to JavaScript as an external Buffer of
  // exactly the result's size. The promise forms, whose results arrive with a turn of the loop
  // anyway, use it at every size.
  OwnedBlock,
};

enum class Coding { Compress, Decompress };
enum class Caller { Sync, Async };

struct OutputPlan {
  OutputSource source = OutputSource::Empty;
  // The bytes the coder may write: the bound of the input for a compressor, the exact size
  // for a decompressor.
  size_t capacity = 0;
  // Compression into a NodeBuffer writes into a scratch block of `capacity` bytes (on the
  // stack up to kStackScratch, else allocateOutput) and the result is copied into an exact
  // Buffer afterwards: a compressor's result size is known only at the end, and a Node Buffer
  // cannot shrink. Pooled outputs are coded in place.
  bool scratch = false;
  bool onStack = false;
  // A pool thread faults the fresh output in ahead of the decoder.
  bool prefault = false;
};

// The slab pooled results are carved from, and the largest output it takes: the bound of a
// 4 KiB input. A retained pooled result keeps at most kPoolSlab bytes alive.
inline constexpr size_t kPoolSlab = 32768;
inline constexpr size_t kPooledOutput = 4096 + 4096 / 255 + 16;

// Largest scratch a synchronous compression keeps on the stack: the bound of 16 KiB.
inline constexpr size_t kStackScratch = 16384 + 16384 / 255 + 16;

// The output of `coding` `length` input bytes (Compress) or of decoding to `length` bytes
// (Decompress), for a synchronous or a promise form. `length` is one the export accepts
// (at most the codec's limits); a compressor's capacity is its bound.
OutputPlan planOutput(Coding coding, Caller caller, size_t length);

}  // namespace tarvik::lz4
