// Streaming XXH3-128 (XxHash128Stream) and byte-for-byte file comparison.
import type { NodeBuffer } from './core';
import type { DigestStringEncoding } from './digest';

declare global {
  namespace NodeJS {
    // Node's writable-stream interface where @types/node is loaded (this merges with it);
    // empty otherwise.
    interface WritableStream {}
  }
}

/**
 * Streaming state made by `streamAllocState`: an ArrayBuffer the add-on keeps the state in,
 * freed by the collector like any buffer. Its bytes are the add-on's; a state that was changed,
 * resized, detached or copied is refused.
 */
export type StreamState = ArrayBuffer & { readonly __tarvikStreamState: unique symbol };

/** Paths as an array of strings, or an EncodedPathList (each path's bytes followed by a NUL). */
export type PathList = readonly string[] | ArrayBufferView;

/** The encodings `XxHash128Stream.digest` can return a string in (those of Buffer#toString). */
export type DigestEncoding = DigestStringEncoding;

/** The encodings `XxHash128Stream.update` reads a string in (those of Buffer.from). */
export type InputEncoding = DigestStringEncoding;

/** The options of `XxHash128Stream.writable`: those of stream.Writable that shape its buffering. */
export interface HashWritableOptions {
  highWaterMark?: number;
  objectMode?: boolean;
  emitClose?: boolean;
  autoDestroy?: boolean;
}

export interface StreamFileOptions {
  /** Reject when a file cannot be opened or read (default true). */
  throwOnError?: boolean;
}

export interface StreamFileDigestsOptions extends StreamFileOptions {
  /** Wanted number of parallel jobs; 0 or omitted for automatic. */
  concurrency?: number;
}

/**
 * Incremental XXH3-128. Digests are Digest128: 16 bytes, high 64 bits then low 64 bits, each
 * big-endian (what `xxh128sum` prints in hex). While a file ingestion is pending every other
 * method throws; await it first.
 */
export class XxHash128Stream {
  /** `seed`: a number up to 2^53 - 1 or a bigint below 2^64; 0 (default) uses xxHash's default secret. */
  constructor(seed?: number | bigint);
  /** Feeds bytes (optionally `length` bytes from `offset`). */
  update(data: ArrayBufferView, offset?: number, length?: number): this;
  /** Feeds a string's bytes in `encoding` (default UTF-8), as hash.update reads them:
   * update('ff', 'hex') feeds one byte. An unknown encoding is a TypeError. */
  update(data: string, encoding?: InputEncoding): this;
  /** The current digest as a new 16-byte Buffer. The stream can go on being fed. */
  digest(): NodeBuffer;
  /** The current digest as a string in the given Buffer encoding ('hex', 'base64', ...). */
  digest(encoding: DigestEncoding): string;
  /** The current digest as the 128-bit number (high 64 bits first). */
  digest(encoding: 'bigint'): bigint;
  /** Writes the current digest into `out` at byte `outOffset` (default 0) and returns `out`. */
  digest<T extends ArrayBufferView>(out: T, outOffset?: number): T;
  /** Back to empty, with `seed` or else the seed last used. */
  reset(seed?: number | bigint): this;
  /** An independent stream continuing from exactly where this one stands. */
  clone(): XxHash128Stream;
  /** Makes this stream continue from where `other` stands. */
  copyFrom(other: XxHash128Stream): this;
  /**
   * A stream.Writable that feeds what is written to it into this hash (strings in the encoding
   * they were written with): `await pipeline(fs.createReadStream(f), h.writable()); h.digest()`.
   * A chunk the hash refuses fails the writable with the hash's error.
   */
  writable(options?: HashWritableOptions): NodeJS.WritableStream;
  /** True while a file ingestion is pending. */
  readonly busy: boolean;
  readonly seed: number | bigint;
  /** Feeds one file's contents. */
  addFile(path: string, options?: StreamFileOptions): Promise<this>;
  /** Feeds the contents of every file in order, as one concatenation. */
  addFiles(paths: PathList, options?: StreamFileOptions): Promise<this>;
  /** Feeds each file's 16-byte Digest128 in list order, hashing the files in parallel. */
  addFileDigests(paths: PathList, options?: StreamFileDigestsOptions): Promise<this>;
}

/** Encodes paths as an EncodedPathList (bytes are returned as they are, as a Uint8Array). */
export function encodePaths(paths: PathList): Uint8Array;

export function streamAllocState(seedLow?: number, seedHigh?: number): StreamState;
export function streamReset(state: StreamState, seedLow?: number, seedHigh?: number): void;
export function streamAddBuffer(state: StreamState, data: ArrayBufferView, offset?: number, length?: number): void;
export function streamAddString(state: StreamState, input: string): void;
export function streamDigestTo<T extends ArrayBufferView>(state: StreamState, out: T, outOffset?: number): T;
export function streamIsBusy(state: StreamState): boolean;
export function streamClone(target: StreamState, source: StreamState): void;

/**
 * Resolves true when both files could be read and hold exactly the same bytes; false for
 * anything else (different sizes or bytes, missing or unreadable files, directories). Never
 * rejects.
 */
export function filesEqual(pathA: string, pathB: string): Promise<boolean>;
