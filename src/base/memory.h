// Blocks of memory whose kind follows from their size: below kLargeBlock from malloc, 64-byte
// aligned; from kLargeBlock on a mapping of their own on whole huge pages. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// A transparent huge page, and the size from which a block is mapped on whole ones: first
// touch of fresh memory is much of the cost of filling it once, and a 2 MiB fault is several
// times cheaper per byte than 512 small ones. The advice goes only on mappings made here,
// never on memory malloc owns: malloc hands freed memory out again, and the advice would follow
// it onto unrelated small allocations.
inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kLargeBlock = kHugePage;

// `size` (1 or more) bytes; the owner releases them with freeBlock(data, size) and nothing else.
// A mapped block starts on a huge-page boundary and holds whole small pages of exactly its
// size. Null when memory is short.
void* allocateBlock(size_t size);
void freeBlock(void* data, size_t size);

// Shrinks a block of `size` bytes to its first `used` (1 to size) bytes and returns the block
// to release with freeBlock(result, used): the same block, or, where the kind changes (a
// mapping that shrinks below kLargeBlock), a copy, the original released. Null, with `data`
// untouched and still of `size` bytes, when that copy cannot be had.
void* shrinkBlock(void* data, size_t size, size_t used);

// A block owned by whoever holds it (the deleter of a unique_ptr needs the size).
struct BlockDeleter {
  size_t size = 0;
  void operator()(void* p) const { freeBlock(p, size); }
};

}  // namespace tarvik
