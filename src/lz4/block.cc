/*
 * Compresses and decompresses raw LZ4 blocks through the LZ4 library, and provides the memory they
 * are written to. Lengths are size_t here but int in the codec, so each is range-checked or
 * clamped before it is narrowed. The functions that return a new block allocate it, run the
 * matching into-buffer function on it, then free it on failure or hand it to the caller on
 * success.
 */
#include <lz4.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "lz4/lz4.h"
#include "lz4/prefault.h"

namespace tarvik::lz4 {

static_assert(kMaxInputSize == LZ4_MAX_INPUT_SIZE);
// 255 is the smallest n for which the n / 255 term adds a byte: 255 + 1 + 16 = 272.
static_assert(compressBound(255) == LZ4_COMPRESSBOUND(255));

namespace {

// Needs kHugePage to be a power of two: 2 MiB + 1 becomes 4 MiB. Close to SIZE_MAX the sum wraps
// to a small value, which allocateOutput catches as whole < size.
size_t roundUpToHugePage(size_t n) {
  return (n + kHugePage - 1) & ~(kHugePage - 1);
}

int clampToInt(size_t n) {
  return n > size_t{INT_MAX} ? INT_MAX : static_cast<int>(n);
}

}  // namespace

size_t compressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t capacity) {
  if (srcLength == 0 || srcLength > kMaxInputSize) return 0;
  int written =
      LZ4_compress_default(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                           static_cast<int>(srcLength), clampToInt(capacity));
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

void* allocateOutput(size_t size) {
  if (size < kLargeOutput) return std::malloc(size);
  const size_t whole = roundUpToHugePage(size);
  void* p = nullptr;
  if (whole < size || posix_memalign(&p, kHugePage, whole) != 0) return nullptr;
  // Advice only: where huge pages are off or exhausted, small pages serve the same bytes.
  madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void* allocateReadBuffer(size_t size) {
  if (size >= kLargeOutput) return allocateOutput(size);
  void* p = nullptr;
  return posix_memalign(&p, 64, size) == 0 ? p : nullptr;
}

// Reaching the boundary skips less than 2 MiB and rounding the size up adds less than 2 MiB, so
// kHugeSlack covers both.
uint8_t* hugeStart(void* data, size_t size) {
  auto* start = reinterpret_cast<uint8_t*>(roundUpToHugePage(reinterpret_cast<uintptr_t>(data)));
  madvise(start, roundUpToHugePage(size), MADV_HUGEPAGE);
  return start;
}

void releaseTail(void* data, size_t used, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end rounds down, so pages shared with used bytes or with
  // neighbouring memory are kept. With 4096-byte pages, data at a page start, used 5000 and size
  // 20000, bytes 8192 to 16384 are released.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + used + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Status compressToNew(const uint8_t* src, size_t srcLength, Block& out) {
  size_t capacity = compressBound(srcLength);
  if (srcLength == 0 || capacity == 0) return Status::Failed;
  auto* block = static_cast<uint8_t*>(allocateOutput(capacity));
  if (block == nullptr) return Status::OutOfMemory;
  size_t size = compressInto(src, srcLength, block, capacity);
  if (size == 0) {
    std::free(block);
    return Status::Failed;
  }
  // Shrinking keeps the bytes in place; a failed shrink leaves the larger block valid.
  if (void* shrunk = std::realloc(block, size)) block = static_cast<uint8_t*>(shrunk);
  out.data = block;
  out.size = size;
  return Status::Ok;
}

bool decompressIntoFresh(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size,
                         WorkerPool* pool) {
  Prefault prefault;
  if (pool != nullptr && size >= kPrefaultFrom) prefault.start(*pool, dst, size, Prefault::kChunk);
  const bool ok = decompressInto(src, srcLength, dst, size);
  prefault.stop();  // before the caller may free the memory
  return ok;
}

Status decompressToNew(const uint8_t* src, size_t srcLength, size_t size, Block& out,
                       WorkerPool* pool) {
  // Refused before allocating, since malloc(0) may return null and would pass for a memory
  // shortage.
  if (size == 0) return Status::Failed;
  auto* block = static_cast<uint8_t*>(allocateOutput(size));
  if (block == nullptr) return Status::OutOfMemory;
  if (!decompressIntoFresh(src, srcLength, block, size, pool)) {
    std::free(block);
    return Status::Failed;
  }
  out.data = block;
  out.size = size;
  return Status::Ok;
}

}  // namespace tarvik::lz4
