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
// LZ4_compress_default writes. A capacity beyond the codec's int range is clamped (no
// admissible input needs more). Returns the compressed size, or 0 when the block does not fit
// or srcLength is 0 or beyond kMaxInputSize.
size_t compressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t capacity);

// Decompresses a block that must decode to exactly `size` bytes into dst[0, size). False when
// the block is corrupt, truncated, longer than kMaxCompressedSize, or decodes to any other
// size; up to `size` bytes of dst may have been written then. Never reads outside
// src[0, srcLength) nor writes outside dst[0, size).
bool decompressInto(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size);
// decompressInto for `dst` never touched yet: with a pool, from kPrefaultFrom bytes on, pool
// threads fault it in ahead of the decoder (lz4/prefault.h). They have left `dst` on return.
bool decompressIntoFresh(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t size,
                         WorkerPool* pool);

// A transparent huge page; from this size on, fresh outputs are laid on them.
inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kLargeOutput = kHugePage;
// From this size on, a fresh output is faulted in by pool threads ahead of the decoder
// (lz4/prefault.h). Below it the job gained nothing measurable on fresh memory (4 MiB: 2 huge
// pages, one of them the decoder's own), and glibc serves outputs up to 32 MiB from memory it
// has already touched once its mmap threshold has risen.
inline constexpr size_t kPrefaultFrom = size_t{8} << 20;

// Memory for a fresh output of `size` bytes that is written once and ends up with free() (an
// adopted Buffer's finalizer). Large blocks start on a 2 MiB boundary and are rounded up to
// whole huge pages, all marked for transparent huge pages: first touch of fresh memory
// dominates the cost of decoding into it, a 2 MiB fault is several times cheaper per byte than
// 512 small ones, and a block that only its interior gets huge pages pays small faults at both
// ends. Null when memory is short.
void* allocateOutput(size_t size);

// Memory for `size` bytes that read() fills from the page cache and that ends up with free():
// 64-byte aligned, and laid on huge pages from kLargeOutput on as allocateOutput does. The
// kernel's copy into user memory can run at a fifth of its speed when the destination starts 1
// to 31 bytes into a page (AMD Zen), which is where a plain malloc of 128 KiB or more begins.
// Null when memory is short.
void* allocateReadBuffer(size_t size);

// Extra bytes to ask of an allocator that cannot align (Node's, for a Buffer) so that a block
// of any size fits in whole huge pages inside it: hugeStart() of the larger block.
inline constexpr size_t kHugeSlack = 2 * kHugePage;
// The 2 MiB boundary at or after `data`, where a block of `size` bytes starts inside a fresh,
// still untouched allocation of size + kHugeSlack bytes; the huge pages covering the block are
// advised. Advice only: the bytes and their owner stay as they are.
uint8_t* hugeStart(void* data, size_t size);

// Gives the whole pages of [used, size) of a block back to the system: its owner keeps the
// addresses, whose contents become unspecified (zero when read). For the unused tail of a
// worst-case-sized output that lives on.
void releaseTail(void* data, size_t used, size_t size);

enum class Status { Ok, OutOfMemory, Failed };

// A malloc'ed block owned by whoever holds it; release with free().
struct Block {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Compresses 1 to kMaxInputSize bytes into a fresh block shrunk to the compressed size.
// Failed when the codec fails; OutOfMemory when the bound-sized block cannot be had. `out` is
// set only on Ok.
Status compressToNew(const uint8_t* src, size_t srcLength, Block& out);

// Decompresses into a fresh block of exactly `size` (1 or more) bytes; Failed as for
// decompressInto (the block is freed then). `out` is set only on Ok. With a pool, a block of
// kPrefaultFrom bytes or more is faulted in on it ahead of the decoder.
Status decompressToNew(const uint8_t* src, size_t srcLength, size_t size, Block& out,
                       WorkerPool* pool = nullptr);

// Files: a whole file read and compressed into memory, and a block decompressed and written
// to a file. Callable from any thread; the promise-returning exports run them on the pool.
// Largest file lz4ReadAndCompress reads; lz4DecompressAndWrite and the allocating
// decompressors of JavaScript restore as much, so that every compressed file comes back.
inline constexpr uint64_t kMaxReadFileSize = 536870912;  // 512 MiB
inline constexpr uint32_t kMaxDecompressedSize = kMaxReadFileSize;

using MallocBlock = MallocPtr<uint8_t>;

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
