// LZ4 compression in raw blocks: no frame, no magic number, no checksum, no stored size, so
// whoever decompresses must know the exact uncompressed size. Plain work over bytes, shared by
// the JavaScript bindings, the cache and the native tools; nothing here touches Node-API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/free.h"
#include "lz4/output.h"

namespace tarvik {
class WorkerPool;
}

namespace tarvik::lz4 {

// The largest input the compressor accepts (LZ4_MAX_INPUT_SIZE).
inline constexpr uint64_t kMaxInputSize = 2113929216;
// The codec counts in int: no compressed block it reads can be longer than this.
inline constexpr uint64_t kMaxCompressedSize = 2147483647;

// Worst-case compressed size of n input bytes (the LZ4_COMPRESSBOUND rule); 0 when n is
// beyond kMaxInputSize.
constexpr uint64_t compressBound(uint64_t n) {
  return n > kMaxInputSize ? 0 : n + n / 255 + 16;
}

// Compresses src[0, srcLength) into dst with acceleration 1, byte for byte what
// LZ4_compress_default writes, with a state kept per thread. A capacity beyond the codec's int
// range is clamped (no admissible input needs more). Returns the compressed size, or 0 when the
// block does not fit or srcLength is 0 or beyond kMaxInputSize.
size_t compressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t capacity);

// Decompresses a block that must decode to exactly `size` bytes into dst[0, size). False when
// the block is corrupt, truncated, longer than kMaxCompressedSize, or decodes to any other
// size; up to `size` bytes of dst may have been written then. Never reads outside
// src[0, srcLength) nor writes outside dst[0, size).
bool decompressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size);
// decompressInto for `dst` never touched yet: with a pool (planOutput's `prefault`), a pool
// thread faults it in ahead of the decoder (lz4/prefault.h). It has left `dst` on return.
bool decompressIntoFresh(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size,
                         WorkerPool* pool);

enum class Status { Ok, OutOfMemory, Failed };

// Compresses 1 to kMaxInputSize bytes into a fresh output block (lz4/output.h) shrunk to the
// compressed size. Failed when the codec fails; OutOfMemory when the bound-sized block cannot
// be had. `out` is set only on Ok.
Status compressToNew(const uint8_t* src, size_t srcLength, OutputBlock& out);

// Decompresses into a fresh block of exactly `size` (1 or more) bytes; Failed as for
// decompressInto (the block is freed then). `out` is set only on Ok. With a pool, the block is
// faulted in on it ahead of the decoder.
Status decompressToNew(const uint8_t* src, size_t srcLength, size_t size, OutputBlock& out,
                       WorkerPool* pool = nullptr);

// Files: a whole file read and compressed into memory, and a block decompressed and written
// to a file. Callable from any thread; the promise-returning exports run them on the pool.
// Largest file lz4ReadAndCompress reads; lz4DecompressAndWrite and the allocating
// decompressors of JavaScript restore as much, so that every compressed file comes back.
inline constexpr uint64_t kMaxReadFileSize = 536870912;  // 512 MiB
inline constexpr uint32_t kMaxDecompressedSize = kMaxReadFileSize;

using MallocBlock = MallocPtr<uint8_t>;

// A compressed file: `block` holds `compressedSize` bytes (empty for an empty file).
struct CompressedFile {
  OutputBlock block;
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
