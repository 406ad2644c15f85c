// Byte-for-byte comparison of two files. Plain C++ over paths and descriptors; the binding is
// node/hash/compare_binding.cc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::filecompare {

// Chunk read from each file per step; two of them live on the caller's stack.
constexpr size_t kChunkSize = 65536;

// Most a file reporting size 0 may yield before the comparison gives up on it.
constexpr uint64_t kUnsizedLimit = uint64_t{1} << 30;

// True only when both files could be opened, had the same size when examined, and that many
// bytes read from each were identical; a file reporting size 0 (a /proc file, a device, a pipe,
// or an empty file) is instead read to its end and must yield exactly the other's bytes.
// Anything that prevents a full comparison is false. Runs on any thread; uses 128 KiB of stack.
bool equal(const char* pathA, const char* pathB);

}  // namespace tarvik::filecompare
