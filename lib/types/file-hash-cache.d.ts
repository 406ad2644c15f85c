// FileHashCache: a persistent, flock-locked record of the stat fields and XXH3-128 digests of a
// list of files under one root, with the caller's own payloads.
import type { NodeBuffer } from './core';

// The disposal symbols (ES2026 explicit resource management, and @types/node), for projects whose
// lib predates them. Declaring them again where they exist is harmless.
declare global {
  interface SymbolConstructor {
    readonly dispose: unique symbol;
    readonly asyncDispose: unique symbol;
  }
}

/** What a cancellation needs of an AbortSignal (a real one, or any object that behaves alike). */
export interface FileHashCacheSignal {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/** What an open found. `'lockFailed'` never reaches a cache object: `open` rejects instead. */
export type FileHashCacheStatus =
  | 'unchanged'
  | 'statRefreshed'
  | 'changed'
  | 'noCache'
  | 'versionMismatch'
  | 'fingerprintMismatch'
  | 'lockFailed';

/** A payload item: bytes of any typed array, or a string stored as UTF-8. */
export type FileHashCachePayloadItem = ArrayBufferView | string;

/** What a cache holds for one file. */
export interface FileHashCacheEntry {
  /** Digest128 of the content (16 bytes, the bytes `digestFile` gives). */
  digest: NodeBuffer;
  size: number;
  mtimeMs: number;
  mtimeNs: bigint;
  /** 0 when the entry was stored while its file was still changing (it is hashed again next time). */
  ctimeNs: bigint;
  ino: bigint;
  /** True when the open checked this entry against the file and it holds the file as it is now
   * (unchanged, or changed and hashed again by the open); false for an entry as stored, whose
   * file the open found changed (it will be hashed by write()) or gone. The open checks every
   * listed file, whichever list the cache was stored with. */
  current: boolean;
}

/**
 * A listed file as the cache hands it back: a string, or a Buffer of its bytes when they are not
 * UTF-8 (names given as bytes that are UTF-8 come back as their strings).
 */
export type FileHashCacheName<P extends string | Uint8Array = string> = P extends string ? string : string | NodeBuffer;

export interface FileHashCacheBaseOptions<P extends string | Uint8Array = string> {
  /** Directory the paths are relative to (default: the current directory). */
  root?: string;
  /**
   * Relative paths, '/'-separated, in any order; unique, not absolute, no ".." segment. A
   * Uint8Array gives a name as its bytes (any but NUL), such as a file-system name that is not
   * UTF-8; bytes that are UTF-8 are the same name as their string.
   */
  files: readonly P[];
  /** Schema version of what the caller keeps in the cache (0 to 2^32 - 1, default 0). */
  version?: number;
  /** 16 bytes, or a string hashed to 16 bytes; typically the caller's configuration. */
  fingerprint?: Uint8Array | string;
  /** How long to wait for the lock: negative or Infinity (default) waits without limit, 0 tries once. */
  lockTimeoutMs?: number;
  /** Cancels a lock wait or the work in progress; the promise then rejects with `signal.reason`. */
  signal?: FileHashCacheSignal;
}

export interface FileHashCacheChanges<N extends string | NodeBuffer = string> {
  added: N[];
  changed: N[];
  removed: N[];
}

export interface FileHashCacheOpenOptions<P extends string | Uint8Array = string> extends FileHashCacheBaseOptions<P> {
  /**
   * Paths that may have changed since the last open (a watcher's list); only these (and files
   * new to the list) are checked. Relative to the root in any spelling ('./a', 'b/../a'), or
   * absolute under it, as strings or as bytes; anything else is a TypeError.
   */
  hints?: readonly (string | Uint8Array)[];
}

export interface FileHashCacheCreateOptions<P extends string | Uint8Array = string> extends FileHashCacheBaseOptions<P> {
  payload?: readonly FileHashCachePayloadItem[] | null;
  compressedPayload?: readonly FileHashCachePayloadItem[] | null;
  /** Up to 32 bytes, zero-padded. */
  userHeader?: Uint8Array;
  /** Listed files' own values (as setValue takes them), by path; a path not listed is a RangeError. */
  values?: ReadonlyMap<string | Uint8Array, Uint8Array | string | null | undefined>
    | Readonly<Record<string, Uint8Array | string | null | undefined>> | null;
}

export interface FileHashCacheWriteOptions {
  /** A new list of files (entries of files on both lists are kept); default: the opened list. */
  files?: readonly (string | Uint8Array)[];
  /** Items stored raw after the header; omitted keeps the cache's `payload`, null stores none. */
  payload?: readonly FileHashCachePayloadItem[] | null;
  /** Items stored inside the LZ4-compressed body; omitted keeps the cache's `compressedPayload`. */
  compressedPayload?: readonly FileHashCachePayloadItem[] | null;
  /** Up to 32 bytes, zero-padded; omitted keeps the cache's `userHeader`. */
  userHeader?: Uint8Array;
}

export interface FileHashCacheWaitOptions {
  /** Negative or Infinity (default): no limit; 0: one look. */
  timeoutMs?: number;
  signal?: FileHashCacheSignal;
}

/**
 * An open cache holds the cache file's exclusive lock until `write` or `close` (or until the
 * object is collected). Errors: TypeError/RangeError for bad arguments (before any file is
 * touched; code 'ERR_INVALID_ARG_TYPE' for a wrong or missing type, 'ERR_INVALID_ARG_VALUE' for
 * a refused value such as a path outside the root, 'ERR_OUT_OF_RANGE' for a number out of
 * range); a cache file that cannot be opened or created rejects with fs's `code`, `errno`,
 * `syscall` and `path` ('EACCES', 'EISDIR', ...; 'ELOOP' for a symbolic link, which is never
 * followed); code 'TARVIK_LOCK_TIMEOUT' when the lock stayed held for `lockTimeoutMs`; code
 * 'TARVIK_CACHE_CLOSED' for use after write or close; code 'TARVIK_CACHE_WRITE_FAILED' when the
 * file could not be stored.
 */
export class FileHashCache<N extends string | NodeBuffer = string> {
  private constructor();
  /**
   * Locks (creating the file, mode 0600 less the umask, and its folders when missing), reads and
   * validates the cache. A list of strings gives a cache whose names are strings.
   */
  static open<P extends string | Uint8Array = string>(
    cachePath: string, options: FileHashCacheOpenOptions<P>): Promise<FileHashCache<FileHashCacheName<P>>>;
  /** Stores a new cache for `files`, hashing every file, without reading what was there. */
  static create<P extends string | Uint8Array = string>(cachePath: string, options: FileHashCacheCreateOptions<P>): Promise<void>;
  /** Whether anybody, this process included, holds the cache file's lock. */
  static isLocked(cachePath: string): boolean;
  /** Resolves true once nobody holds the lock (or there is no file), false after the timeout. */
  static waitUnlocked(cachePath: string, options?: FileHashCacheWaitOptions): Promise<boolean>;

  readonly status: FileHashCacheStatus;
  /** The cache file, absolute. */
  readonly path: string;
  /** The root directory, absolute. */
  readonly root: string;
  readonly version: number;
  /** The listed files in stored order (ascending byte order; a string counts as its UTF-8). */
  readonly files: readonly N[];
  /** The stored uncompressed payload items (empty unless the status is unchanged, statRefreshed or changed). */
  readonly payload: readonly NodeBuffer[];
  /** The stored compressed payload items (likewise). */
  readonly compressedPayload: readonly NodeBuffer[];
  /** A copy of the 32 stored user-header bytes (zero unless the status is unchanged, statRefreshed or changed). */
  readonly userHeader: NodeBuffer;
  /** True until `write` has stored the cache or `close` has let it go. */
  readonly locked: boolean;

  /** What the cache holds for a listed file (a string, or its bytes), or undefined (unknown path, nothing recorded). */
  get(path: string | Uint8Array): FileHashCacheEntry | undefined;
  /**
   * The listed file's own value: set since the open, or stored by the write before and handed
   * back while the file is unchanged since (not after it changed, was removed or left the
   * list, nor after 'noCache' or a mismatch). A view of the cache's memory, or undefined.
   */
  getValue(path: string | Uint8Array): NodeBuffer | undefined;
  /**
   * Sets the listed file's value for `write` to store: bytes (copied) or a string (UTF-8);
   * null, undefined or an empty value removes it. A RangeError for a path the cache does not
   * list; code 'TARVIK_CACHE_CLOSED' after write or close.
   */
  setValue(path: string | Uint8Array, value: Uint8Array | string | null | undefined): void;
  /** getValue as JSON, parsed. */
  getJSON<T = unknown>(path: string | Uint8Array): T | undefined;
  /** setValue of JSON.stringify(value); undefined removes the value. */
  setJSON(path: string | Uint8Array, value: unknown): void;
  /** What changes() names, as one list in stored order. */
  changedFiles(): Promise<N[]>;
  /**
   * What changed since the cache was stored, each list in stored order: files there now that
   * the cache did not record (new to the list, or absent when stored), files whose content
   * changed, and recorded files gone from the disk or the list. After 'noCache' or a
   * mismatch, every listed file is in `added`. Writes nothing.
   */
  changes(): Promise<FileHashCacheChanges<N>>;
  /** Brings every entry up to date, stores the cache and releases the lock. Once per open. */
  write(options?: FileHashCacheWriteOptions): Promise<void>;
  /** Releases the lock without writing; does nothing after write or close. */
  close(): void;
  [Symbol.dispose](): void;
  [Symbol.asyncDispose](): Promise<void>;
}
