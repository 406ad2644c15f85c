// LZ4 blocks to and from files: a whole file read and compressed into memory, and a block
// decompressed and written to a file. Raw block format, no frame. Plain work, callable from any
// thread; the promise-returning exports run it on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace tarvik::lz4 {

// Largest file lz4ReadAndCompress reads, and largest size lz4DecompressAndWrite produces.
inline constexpr uint64_t kMaxReadFileSize = 536870912;  // 512 MiB
inline constexpr uint32_t kMaxWriteSize = 268435456;     // 256 MiB

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocBlock = std::unique_ptr<uint8_t, FreeDeleter>;

// A compressed file: `block` holds `compressedSize` bytes (null and 0 for an empty file).
struct CompressedFile {
  MallocBlock block;
  int32_t compressedSize = 0;
  uint64_t fileSize = 0;
};

// Reads the whole file at `path` and compresses it into `out`. Returns null on success, or the
// static message of the failure ("lz4ReadAndCompress: ..."). A path holding a NUL byte cannot
// be opened: the system would see only the part before it, which names another file.
const char* readAndCompress(const std::string& path, CompressedFile& out);

// Decompresses `input` (one block of exactly `uncompressedSize` bytes once decoded) and writes
// the result to `path`, replacing its contents and creating missing parent directories. The
// file is only opened once the block decoded correctly. Returns null on success, or the static
// message of the failure ("lz4DecompressAndWrite: ..."). Empty paths and paths holding a NUL
// byte are not opened.
const char* decompressAndWrite(const uint8_t* input, size_t inputLength, uint32_t uncompressedSize,
                               const std::string& path);

}  // namespace tarvik::lz4
