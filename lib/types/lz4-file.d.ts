// LZ4 blocks to and from files. Raw block format: no frame, no checksum, no stored size.
// A file that cannot be read or written rejects with the add-on's message and, as fs errors
// do, `path` and `code` ("ENOENT", "EACCES", "EISDIR", ...).
import type { NodeBuffer } from './core';

/** The compressed contents of a file, as `lz4ReadAndCompress` resolves them. */
export interface Lz4CompressedFile {
  /** One raw LZ4 block; empty for an empty file. */
  data: NodeBuffer;
  /** The file's size in bytes: the size to pass to the decompressing functions. */
  uncompressedSize: number;
}

/**
 * Reads the whole file at `path` (at most 512 MiB) on the worker pool and compresses it into
 * one LZ4 block. Relative paths resolve against the current directory. Rejects with
 * "lz4ReadAndCompress: cannot open file", "... read error" (also for a directory),
 * "... file exceeds 512 MiB limit" and the other fixed messages, and with a TypeError when
 * `path` is not a string.
 */
export function lz4ReadAndCompress(path: string): Promise<Lz4CompressedFile>;

/**
 * Decompresses `input` (the whole array is one block) to exactly `uncompressedSize` bytes
 * (at most 512 MiB, as much as lz4ReadAndCompress reads, else it rejects with a RangeError) and
 * writes them to `path`, replacing its contents and creating missing parent directories. The file is opened only after the block
 * decoded to exactly that size, so a wrong size leaves an existing file untouched. `input` must
 * not change until the promise settles.
 */
export function lz4DecompressAndWrite(
  input: ArrayBufferView,
  uncompressedSize: number,
  path: string,
): Promise<true>;
