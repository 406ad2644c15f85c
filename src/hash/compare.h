// Byte-for-byte comparison of two files. Plain C++ over paths and descriptors; the binding is
// compare_binding.cc.
#pragma once

#include <cstddef>

namespace tarvik::filecompare {

// Chunk read from each file per step; two of them live on the caller's stack.
constexpr size_t kChunkSize = 65536;

// True only when both files could be opened, had the same size when examined, and that many
// bytes read from each were identical. Anything that prevents a full comparison is false.
// Runs on any thread; uses 128 KiB of stack.
bool equal(const char* pathA, const char* pathB);

}  // namespace tarvik::filecompare
