#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/os.h"

namespace tarvik {

namespace {

size_t roundUp(size_t n, size_t unit) {
  return (n + unit - 1) & ~(unit - 1);
}

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The length of the mapping behind an output of `size` bytes (kLargeBlock or more).
size_t mappedLength(size_t size) {
  return roundUp(size, pageSize());
}

}  // namespace

void* allocateBlock(size_t size) {
  if (size < kLargeBlock) {
    void* p = nullptr;
    return posix_memalign(&p, 64, size == 0 ? 1 : size) == 0 ? p : nullptr;
  }
  // Mapped with a huge page of room, then trimmed to a huge-page boundary at the front and to
  // whole small pages at the back: the block owns its mapping and nothing else lives in it.
  const size_t whole = roundUp(size, kHugePage);
  if (whole < size || whole + kHugePage < whole) return nullptr;
  void* raw =
      mmap(nullptr, whole + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = roundUp(begin, kHugePage);
  const uintptr_t end = begin + whole + kHugePage;
  const uintptr_t kept = start + mappedLength(size);
  if (start > begin) munmap(raw, start - begin);
  if (end > kept) munmap(reinterpret_cast<void*>(kept), end - kept);
  // Advice only: where huge pages are off or exhausted, small pages serve the same bytes.
  os::adviseHugePages(reinterpret_cast<void*>(start), mappedLength(size));
  return reinterpret_cast<void*>(start);
}

void freeBlock(void* data, size_t size) {
  if (data == nullptr) return;
  if (size < kLargeBlock) {
    std::free(data);
  } else {
    munmap(data, mappedLength(size));
  }
}

void* shrinkBlock(void* data, size_t size, size_t used) {
  if (used >= size) return data;
  if (size < kLargeBlock) {
    // Shrinking in place keeps the bytes; a failed shrink leaves the larger block valid, but
    // the caller then knows it by a size it no longer has, so the copy is made another way.
    if (void* shrunk = std::realloc(data, used)) return shrunk;
    void* copy = allocateBlock(used);
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, data, used);
    std::free(data);
    return copy;
  }
  if (used < kLargeBlock) {
    void* copy = allocateBlock(used);
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, data, used);
    freeBlock(data, size);
    return copy;
  }
  const size_t keep = mappedLength(used);
  const size_t had = mappedLength(size);
  if (had > keep) munmap(static_cast<uint8_t*>(data) + keep, had - keep);
  return data;
}

}  // namespace tarvik
