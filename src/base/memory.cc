#include "base/memory.h"

#include <cstdlib>
#include <cstring>

#include "os/os.h"

namespace tarvik {

namespace {

size_t roundUp(size_t n, size_t unit) {
  return (n + unit - 1) & ~(unit - 1);
}

// The length of the mapping behind an output of `size` bytes (kLargeBlock or more).
size_t mappedLength(size_t size) {
  return roundUp(size, os::pageSize());
}

}  // namespace

void* allocateBlock(size_t size) {
  if (size < kLargeBlock) {
    return os::mallocAligned(64, size == 0 ? 1 : size);
  }
  // Mapped with a huge page of room, then trimmed to a huge-page boundary at the front and to
  // whole small pages at the back: the block owns its mapping and nothing else lives in it.
  const size_t whole = roundUp(size, kHugePage);
  if (whole < size || whole + kHugePage < whole) return nullptr;
  if constexpr (!os::kCanTrimMappingFront) {
    // Windows gives a mapping back only whole, from its start: the block is the mapping, on
    // the system's 64 KiB allocation boundary (huge pages there need a privilege, and are
    // never asked for).
    return os::mapMemory(mappedLength(size));
  }
  void* raw = os::mapMemory(whole + kHugePage);
  if (raw == nullptr) return nullptr;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = roundUp(begin, kHugePage);
  const uintptr_t end = begin + whole + kHugePage;
  const uintptr_t kept = start + mappedLength(size);
  if (start > begin) os::unmapPart(raw, start - begin);
  if (end > kept) os::unmapPart(reinterpret_cast<void*>(kept), end - kept);
  // Advice only: where huge pages are off or exhausted, small pages serve the same bytes.
  os::adviseHugePages(reinterpret_cast<void*>(start), mappedLength(size));
  return reinterpret_cast<void*>(start);
}

void freeBlock(void* data, size_t size) {
  if (data == nullptr) return;
  if (size < kLargeBlock) {
    os::freeAligned(data);
  } else {
    os::unmapMemory(data, mappedLength(size));
  }
}

void* shrinkBlock(void* data, size_t size, size_t used) {
  if (used >= size) return data;
  if (size < kLargeBlock) {
    // Shrinking in place keeps the bytes; a failed shrink leaves the larger block valid, but
    // the caller then knows it by a size it no longer has, so the copy is made another way.
    if (void* shrunk = os::reallocAligned(data, used, 64)) return shrunk;
    void* copy = allocateBlock(used);
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, data, used);
    os::freeAligned(data);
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
  if (had > keep) os::unmapPart(static_cast<uint8_t*>(data) + keep, had - keep);
  return data;
}

}  // namespace tarvik
