// LZ4 block compression of byte ranges. Raw LZ4 blocks: no frame, no magic number, no checksum
// and no stored size, so whoever decompresses must pass the exact uncompressed size.
//
// Every function takes its input as any ArrayBufferView (Buffer, typed array, DataView), read
// by its bytes, and an optional byte range of it: `offset` (default 0) and `length` (default:
// the rest), each an integer when given. A range outside the input throws a
// RangeError "offset exceeds buffer length" or "offset + length exceeds buffer length", also
// from the promise forms, which reject for it. A wrong type is a TypeError.
import type { NodeBuffer } from './core';

/** Worst-case compressed size of `size` bytes; 0 above 2113929216 (LZ4_MAX_INPUT_SIZE). */
export function lz4CompressBound(size: number): number;

/**
 * Compresses the range into a new Buffer (byte for byte what LZ4_compress_default writes).
 * An empty range gives an empty Buffer.
 */
export function lz4CompressBlock(input: ArrayBufferView, offset?: number, length?: number): NodeBuffer;

/**
 * Compresses the range into `output` at `outputOffset` and returns the compressed size. Throws
 * an Error "lz4CompressBlockTo: output buffer too small or compression failed" when the block
 * does not fit (bytes past `outputOffset` may have been written). Allocates nothing.
 */
export function lz4CompressBlockTo(
  input: ArrayBufferView,
  output: ArrayBufferView,
  outputOffset?: number,
  offset?: number,
  length?: number,
): number;

/**
 * lz4CompressBlock on the worker pool. `input` is taken as it is at the call: copied, unless it
 * is a result of the add-on's own or a SharedArrayBuffer view that cannot grow (read in place:
 * do not change those until the promise settles).
 */
export function lz4CompressBlockAsync(input: ArrayBufferView, offset?: number, length?: number): Promise<NodeBuffer>;

/**
 * Decompresses the range, which must decode to exactly `uncompressedSize` bytes (at most
 * 512 MiB), into a new Buffer of that size. Any other outcome throws an Error
 * "lz4DecompressBlock: decompression failed". A size of 0 gives an empty Buffer.
 */
export function lz4DecompressBlock(
  input: ArrayBufferView,
  uncompressedSize: number,
  offset?: number,
  length?: number,
): NodeBuffer;

/**
 * Decompresses the range into `output` at `outputOffset`; returns `uncompressedSize`. The
 * output needs room for that many bytes; up to that many may have been written when the block
 * turns out corrupt. Allocates nothing.
 */
export function lz4DecompressBlockTo(
  input: ArrayBufferView,
  uncompressedSize: number,
  output: ArrayBufferView,
  outputOffset?: number,
  offset?: number,
  length?: number,
): number;

/**
 * lz4DecompressBlock on the worker pool; rejects with "lz4DecompressBlockAsync: decompression
 * failed" on corrupt input. `input` is taken as for lz4CompressBlockAsync.
 */
export function lz4DecompressBlockAsync(
  input: ArrayBufferView,
  uncompressedSize: number,
  offset?: number,
  length?: number,
): Promise<NodeBuffer>;
