// LZ4 block compression of byte ranges. Raw LZ4 blocks: no frame, no magic number, no checksum
// and no stored size, so whoever decompresses must pass the exact uncompressed size.
//
// Every function takes its input as a typed array (its element count is taken as the byte
// count; pass a Uint8Array or Buffer) and an optional byte range of it: `offset` (default 0)
// and `length` (default: the rest; `null` means 0). A range outside the input throws a
// RangeError "offset exceeds buffer length" or "offset + length exceeds buffer length", also
// from the promise forms. Numbers are read as unsigned 32-bit integers.

/** Worst-case compressed size of `size` bytes; 0 above 2113929216 (LZ4_MAX_INPUT_SIZE). */
export function lz4CompressBound(size: number): number;

/**
 * Compresses the range into a new Buffer (byte for byte what LZ4_compress_default writes).
 * An empty range gives an empty Buffer; a non-typed-array reads as empty.
 */
export function lz4CompressBlock(input: Uint8Array, offset?: number, length?: number | null): Buffer;

/**
 * Compresses the range into `output` at `outputOffset` and returns the compressed size. Throws
 * an Error "lz4CompressBlockTo: output buffer too small or compression failed" when the block
 * does not fit (bytes past `outputOffset` may have been written). Allocates nothing.
 */
export function lz4CompressBlockTo(
  input: Uint8Array,
  output: Uint8Array,
  outputOffset?: number,
  offset?: number,
  length?: number | null,
): number;

/**
 * lz4CompressBlock on the worker pool. `input` is read in place: do not change it until the
 * promise settles. Throws when `input` is not a typed array.
 */
export function lz4CompressBlockAsync(input: Uint8Array, offset?: number, length?: number | null): Promise<Buffer>;

/**
 * Decompresses the range, which must decode to exactly `uncompressedSize` bytes (at most
 * 256 MiB), into a new Buffer of that size. Any other outcome throws an Error
 * "lz4DecompressBlock: decompression failed". A size of 0 gives an empty Buffer.
 */
export function lz4DecompressBlock(
  input: Uint8Array,
  uncompressedSize: number,
  offset?: number,
  length?: number | null,
): Buffer;

/**
 * Decompresses the range into `output` at `outputOffset`; returns `uncompressedSize`. The
 * output needs room for that many bytes; up to that many may have been written when the block
 * turns out corrupt. Allocates nothing.
 */
export function lz4DecompressBlockTo(
  input: Uint8Array,
  uncompressedSize: number,
  output: Uint8Array,
  outputOffset?: number,
  offset?: number,
  length?: number | null,
): number;

/**
 * lz4DecompressBlock on the worker pool; rejects with "lz4DecompressBlockAsync: decompression
 * failed" on corrupt input. `input` must not change until the promise settles.
 */
export function lz4DecompressBlockAsync(
  input: Uint8Array,
  uncompressedSize: number,
  offset?: number,
  length?: number | null,
): Promise<Buffer>;
