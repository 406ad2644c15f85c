// File digests: one file, and lists of files in parallel or in sequence. When a file cannot be
// read, the promise rejects as fs would: a message such as "ENOENT: no such file or directory,
// open 'x'", `path` (for a list: the first file that could not be read), `code` ("ENOENT",
// "EACCES", "EISDIR", ...), `errno` and `syscall`; the add-on's own text ("hashFile: cannot
// open file", ...) is kept in `nativeMessage`.
import type { NodeBuffer } from './core';
import type { PathList, StreamState } from './stream';

export interface FileDigestOptions {
  /** Reject when a file cannot be opened or read (default true). Otherwise an unreadable file
   * yields 16 zero bytes (parallel list digests) or is skipped (sequential). */
  throwOnError?: boolean;
}

export interface ParallelFileDigestOptions extends FileDigestOptions {
  /**
   * Wanted number of parallel jobs (up to the pool's thread cap); 0 or omitted for automatic (at
   * most 10 to begin with, more as files of 1 MiB or more are read, up to one per processor).
   */
  concurrency?: number;
}

/** The error of a file that could not be read or written. */
export interface FileError extends Error {
  /** The add-on's fixed text ("hashFile: cannot open file", ...), which `tarvik/native` throws. */
  nativeMessage?: string;
  /** The file, as given (for a list: the first one that failed). */
  path?: string;
  /** Why, as fs reports it: "ENOENT", "EACCES", "EISDIR", ... when it could be found. */
  code?: string;
  errno?: number;
  syscall?: string;
}

/** Digest128 of one file's contents, as a new 16-byte Buffer. */
export function digestFile(path: string, options?: FileDigestOptions): Promise<NodeBuffer>;
/** XXH3-128 of the files' Digest128s in list order, the files hashed in parallel. */
export function digestFiles(paths: PathList, options?: ParallelFileDigestOptions): Promise<NodeBuffer>;
/** XXH3-128 of the files' contents concatenated in list order (as `cat ... | xxh128sum`). */
export function digestFilesSequential(paths: PathList, options?: FileDigestOptions): Promise<NodeBuffer>;

/** How reading one file of a list went: 0 read, 1 could not be opened (an empty path names no
 * file), 2 a read failed. */
export type FileStatus = 0 | 1 | 2;

/** Every file's own digest, in list order. */
export interface EachFileDigests {
  /** 16 bytes per file: file i's Digest128 at bytes 16 i to 16 i + 16, or 16 zero bytes when
   * its status is not 0. */
  digests: NodeBuffer;
  /** One FileStatus byte per file. */
  status: NodeBuffer;
}

/** Every file's own Digest128, the files hashed in parallel. Rejects for the first file that
 * cannot be read, as the other file digests do (`nativeMessage` "digestEachFile: one or more
 * files could not be read"), unless `throwOnError` is false; then its status byte tells. */
export function digestEachFile(paths: PathList, options?: ParallelFileDigestOptions): Promise<EachFileDigests>;

/** Writes the Digest128 of a file into `out` at `outOffset` (default 0); resolves with `out`.
 * Rejects with "hashFile: cannot open file" or "hashFile: read error" unless `throwOnError` is
 * false, in which case 16 zero bytes are written; rejects with a RangeError when `out` has no
 * room. */
export function digestFileTo<T extends ArrayBufferView>(path: string, out: T, outOffset?: number, throwOnError?: boolean): Promise<T>;
/** The parallel list digest of an EncodedPathList, written into `out` at `outputOffset`. */
export function encodedPathsDigestFilesParallelTo<T extends ArrayBufferView>(encodedPaths: ArrayBufferView,
  concurrency: number, out: T, outputOffset?: number, throwOnError?: boolean): Promise<T>;
/** Every file's own Digest128, hashed in parallel; an unreadable file is told by its status
 * byte and never rejects. `concurrency`: wanted number of jobs, 0 for automatic. */
export function encodedPathsDigestEachFile(encodedPaths: ArrayBufferView, concurrency: number): Promise<EachFileDigests>;
/** The sequential list digest of an EncodedPathList, written into `out` at `outputOffset`. */
export function encodedPathsDigestFilesSequentialTo<T extends ArrayBufferView>(encodedPaths: ArrayBufferView, out: T,
  outputOffset?: number, throwOnError?: boolean): Promise<T>;

/** Feeds a file's contents into a stream state (busy until the promise settles). */
export function streamAddFile(state: StreamState, path: string, throwOnError?: boolean): Promise<undefined>;
/** Feeds the contents of every listed file, in order. */
export function streamAddFilesSequential(state: StreamState, encodedPaths: ArrayBufferView, throwOnError?: boolean): Promise<null>;
/** Feeds the Digest128 of every listed file (16 bytes each, in order), hashed in parallel. */
export function streamAddFilesParallel(state: StreamState, encodedPaths: ArrayBufferView, concurrency: number,
  throwOnError?: boolean): Promise<null>;
