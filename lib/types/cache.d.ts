// The add-on's flat cache functions, which the cache class drives. They keep the add-on's own
// conventions (they are exported unchecked): most faults are reported through the state buffer
// and the resolved value, and the promises reject only for the few failures named below.
import type { NodeBuffer } from './core';

/** Format version of the cache layout. */
export const cacheAbiVersion: 1;
/** Byte size of the fixed part of a CacheStateBuffer; the cache path follows it. */
export const cacheAbiStateHeaderSize: 96;
/** Byte size of a cache file's header. */
export const cacheAbiHeaderSize: 80;

/**
 * The parameters and results of one cache, shared with the add-on: a typed array of at least
 * 96 bytes. Little-endian fields: fingerprint (bytes 0-15), version (u32 at 16), lockTimeoutMs
 * (i32 at 20), status (u32 at 24, a CacheStatus), lockHandle (i32 at 28), stat hash (two u64 at
 * 32 and 40), userHeader (bytes 48-79), cancel (u32 at 80), fileCount (u32 at 84), openFlags
 * (u32 at 88; bit 0: report changes, bit 1: the stored list, see cacheOpen), writeFlags (u32 at 92), then the cache path
 * in UTF-8 ending with a NUL byte.
 */
export type CacheStateBuffer = ArrayBufferView;

/** The `status` a cache open leaves in the state buffer. */
export type CacheStatus =
  | 0 // Unchanged
  | 1 // Changed
  | 2 // FingerprintMismatch
  | 3 // NoCache
  | 4 // StatRefreshed
  | 5 // LockFailed
  | 6; // VersionMismatch

/** Payload items of a cache write: any typed arrays, stored in list order. */
export type CachePayloadList = readonly ArrayBufferView[] | null | undefined;

/**
 * Locks the cache file named in `state`, reads and validates it against the files of
 * `fileList` (an EncodedPathList relative to `rootDir`, UTF-8 bytes ending with a NUL) and
 * resolves with the cache image; an unusable cache resolves with 80 zero bytes. Status, lock
 * handle, version and stat hash are written into `state`. Never rejects.
 *
 * With openFlags bit 0 the open reports changes: it checks every entry rather than stopping at
 * the first change, an empty `fileList` is a list of no files, and a stored list that differs
 * is merged into the caller's (entries of paths on both kept and checked, new paths checked as
 * files recorded absent). Each entry's marks then tell what it found (none: added; Current:
 * unchanged; Current with bit 61: changed; Stale: changed, or removed when its stat fields are
 * zero; Pending: not examined), and the buffer continues after the image with the stored paths
 * that recorded a file and left the list, each followed by a NUL.
 *
 * With bits 0 and 1 and an empty `fileList`, the list is the one the file holds, when a caller
 * could have given it (its paths in ascending byte order, each fitting after `rootDir`;
 * otherwise the list is one of no files): the open checks those files as if they had been
 * listed, and the buffer ends, after the values below, with that list as an EncodedPathList
 * (its path bytes, the header's u32 at 64, and one NUL per entry), for a caller that learns its
 * own list later to compare with.
 *
 * The entries' values come next when the file holds any (one u32 end per entry,
 * then the bytes; moved with their entries onto a merged list): their length is the u32 at
 * byte 48 of `state` (the user header field) after an open that got the lock. After
 * LockFailed, bytes 48-67 tell why instead: the call that failed (1 open, 2 mkdir, 3 stat,
 * 4 flock; 5: no regular file is there; 0: the lock stayed held), its errno, how many bytes of
 * the cache path it was about, st_mode & S_IFMT of what is there, and the f_type of a file
 * system the kernel makes up. cacheOpenLockOnly reports a LockFailed the same way.
 */
export function cacheOpen(
  state: CacheStateBuffer,
  fileList: Uint8Array,
  rootDir: Uint8Array,
  hints?: Uint8Array | null,
  hintCount?: number,
): Promise<NodeBuffer>;

/**
 * Takes the cache file's lock without reading it; status and lock handle go into `state`. With
 * the list and root of a cache to be written under this lock (`cacheWriteNew` with
 * `useHeldLock`), the folders on the way to each file are recorded first, so that the write
 * can tell a folder swapped in the meantime.
 */
export function cacheOpenLockOnly(state: CacheStateBuffer, fileList?: Uint8Array, rootDir?: Uint8Array): Promise<undefined>;

/** Releases the lock an open left in `state`; false when none was held. */
export function cacheClose(state: CacheStateBuffer): boolean;

/** Whether some descriptor holds a lock on the file (false for an empty path or a missing file).
 * Throws a TypeError "cacheIsLocked: expected (cachePath: string)" for a non-string. */
export function cacheIsLocked(cachePath: string): boolean;

/** Resolves true once nobody holds the lock of the cache named in `state` (or the file does not
 * exist), false when it stayed held for `timeoutMs` (default: no limit) or the wait was
 * cancelled. */
export function cacheWaitUnlocked(state: CacheStateBuffer, timeoutMs?: number | null): Promise<boolean>;

/** Cancels every operation in flight on `state`, now and later, until its cancel word is 0. */
export function cacheFireCancel(state: CacheStateBuffer): void;

/**
 * Refreshes the entries of `image` (from cacheOpen) that are not current and stores it, with the
 * payload items, through the lock the open took, which it then releases. `fileList` (or null)
 * replaces the image's paths. `values`: the stored entries' values, one u32 end offset per
 * entry of the list stored and then the bytes (what an open leaves at the end of its image,
 * the length in the state's user header field); a region that does not fit fails the write. Resolves 0 on success, -1 otherwise; rejects only with
 * "cacheWrite: failed to build dataBuf". Throws a TypeError or RangeError for bad payload lists.
 */
export function cacheWrite(
  state: CacheStateBuffer,
  image: Uint8Array,
  fileList: Uint8Array | null | undefined,
  rootDir: Uint8Array,
  compressed: CachePayloadList,
  uncompressed: CachePayloadList,
  values?: Uint8Array | null,
): Promise<0 | -1>;

/**
 * Writes a new cache of the files of `fileList` (stat and digest of each) with the header values
 * and path in `state`. With `useHeldLock` truthy it takes over the lock an open left in `state`,
 * otherwise it locks the file itself. Resolves 0 on success, -1 otherwise.
 */
export function cacheWriteNew(
  state: CacheStateBuffer,
  fileList: Uint8Array,
  rootDir: Uint8Array,
  compressed: CachePayloadList,
  uncompressed: CachePayloadList,
  useHeldLock?: unknown,
  values?: Uint8Array | null,
): Promise<0 | -1>;

/** False while the cache file still has the stat hash remembered in `state`, true otherwise. */
export function cacheStatHash(state: CacheStateBuffer): boolean;

/** Stores the cache file's current stat hash in `state` (zeros when it cannot be opened). */
export function cacheFileStatGet(state: CacheStateBuffer): void;
