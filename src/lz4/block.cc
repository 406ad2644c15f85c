// The block codec over liblz4, with the state each thread keeps for compressing.
#define LZ4_STATIC_LINKING_ONLY  // LZ4_compress_fast_extState_fastReset, from the static library
#include <lz4.h>
#include <pthread.h>

#include <climits>
#include <cstdlib>

#include "lz4/lz4.h"
#include "lz4/prefault.h"

namespace tarvik::lz4 {

static_assert(kMaxInputSize == LZ4_MAX_INPUT_SIZE);
// 255 is the smallest n for which the n / 255 term adds a byte: 255 + 1 + 16 = 272.
static_assert(compressBound(255) == LZ4_COMPRESSBOUND(255));

namespace {

int clampToInt(size_t n) {
  return n > size_t{INT_MAX} ? INT_MAX : static_cast<int>(n);
}

// The compression state of this thread, made on its first compression and freed when the
// thread ends; null when memory is short. A state on the stack is 16 KiB cleared on every
// call; a kept one is reset only as far as its last use requires (LZ4_prepareTable), and its
// output is the same bytes as from a fresh one. A pthread key rather than thread_local, as in
// the pool: the add-on's TLS would need the dynamic loader's __tls_get_addr.
LZ4_stream_t* threadState() {
  static const struct Key {
    pthread_key_t key;
    bool ok;
  } k = [] {
    Key r{};
    r.ok = pthread_key_create(&r.key, &std::free) == 0;
    return r;
  }();
  if (!k.ok) return nullptr;
  if (void* kept = pthread_getspecific(k.key)) return static_cast<LZ4_stream_t*>(kept);
  void* memory = std::malloc(sizeof(LZ4_stream_t));
  LZ4_stream_t* state = memory != nullptr ? LZ4_initStream(memory, sizeof(LZ4_stream_t)) : nullptr;
  if (state == nullptr || pthread_setspecific(k.key, state) != 0) {
    std::free(memory);
    return nullptr;
  }
  return state;
}

}  // namespace

size_t compressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t capacity) {
  if (srcLength == 0 || srcLength > kMaxInputSize) return 0;
  const auto* from = reinterpret_cast<const char*>(src);
  auto* to = reinterpret_cast<char*>(dst);
  LZ4_stream_t* state = threadState();
  const int written =
      state != nullptr
          ? LZ4_compress_fast_extState_fastReset(state, from, to, static_cast<int>(srcLength),
                                                 clampToInt(capacity), 1)
          : LZ4_compress_default(from, to, static_cast<int>(srcLength), clampToInt(capacity));
  return written > 0 ? static_cast<size_t>(written) : 0;
}

bool decompressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size) {
  if (srcLength > kMaxCompressedSize) return false;
  // A block never decodes to more than INT_MAX bytes, so a clamped capacity only turns an
  // impossible size into a mismatch.
  int produced =
      LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                          static_cast<int>(srcLength), clampToInt(size));
  // The codec reports a malformed block as a negative number, so the sign is tested before the
  // cast would turn it into a huge size.
  return produced >= 0 && static_cast<size_t>(produced) == size;
}

Status compressToNew(const uint8_t* src, size_t srcLength, OutputBlock& out) {
  const size_t capacity = compressBound(srcLength);
  if (srcLength == 0 || capacity == 0) return Status::Failed;
  OutputBlock block = OutputBlock::allocate(capacity);
  if (!block) return Status::OutOfMemory;
  const size_t size = compressInto(src, srcLength, block.data(), capacity);
  if (size == 0) return Status::Failed;
  // The unused tail of the worst case goes back: JavaScript may hold the result for long.
  if (!block.shrink(size)) return Status::OutOfMemory;
  out = std::move(block);
  return Status::Ok;
}

bool decompressIntoFresh(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size,
                         WorkerPool* pool) {
  Prefault prefault;
  if (pool != nullptr) prefault.start(*pool, dst, size, Prefault::kChunk);
  const bool ok = decompressInto(src, srcLength, dst, size);
  prefault.stop();  // before the caller may free the memory
  return ok;
}

Status decompressToNew(const uint8_t* src, size_t srcLength, size_t size, OutputBlock& out,
                       WorkerPool* pool) {
  if (size == 0) return Status::Failed;
  OutputBlock block = OutputBlock::allocate(size);
  if (!block) return Status::OutOfMemory;
  if (!decompressIntoFresh(src, srcLength, block.data(), size, pool)) return Status::Failed;
  out = std::move(block);
  return Status::Ok;
}

}  // namespace tarvik::lz4
