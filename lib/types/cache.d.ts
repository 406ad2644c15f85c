// The flat file-hash-cache functions behind FileHashCache. They exchange parameters and results
// through a state buffer: any typed array of at least `cacheAbiStateHeaderSize` bytes,
//   0 fingerprint (16 B) | 16 version u32 | 20 lockTimeoutMs i32 | 24 status u32 |
//   28 lockHandle i32 | 32 stat hash (2 x u64) | 48 userHeader (32 B) | 80 cancel u32 |
//   84 fileCount u32 | 88 unused | 92 writeFlags u32 (bit 0: refresh only) | 96 cache path, NUL
// and report through it (status codes 0 unchanged, 1 changed, 2 fingerprint mismatch, 3 no
// cache, 4 stat refreshed, 5 lock failed, 6 version mismatch) rather than by rejecting.

/** A typed array of at least 96 bytes laid out as above. */
export type CacheStateBuffer = ArrayBufferView;
/** Payload items: typed arrays; null, undefined or an empty array store none. */
export type CachePayloadList = readonly ArrayBufferView[] | null | undefined;

/** Locks, reads and validates; resolves with the cache image (an 80-byte zero Buffer when the lock failed). */
export function cacheOpen(state: CacheStateBuffer, fileList: Uint8Array, rootDir: Uint8Array,
  hints?: Uint8Array | null, hintCount?: number): Promise<Buffer>;
/** Takes the lock without reading; status 3 with a lock handle, or 5. */
export function cacheOpenLockOnly(state: CacheStateBuffer): Promise<undefined>;
/** Refreshes the image, stores it through the held lock and releases it; 0 or -1. */
export function cacheWrite(state: CacheStateBuffer, image: Uint8Array, fileList: Uint8Array | null | undefined,
  rootDir: Uint8Array, compressed: CachePayloadList, uncompressed: CachePayloadList): Promise<0 | -1>;
/** Hashes every listed file and stores a new cache, taking over the held lock when `useHeldLock`; 0 or -1. */
export function cacheWriteNew(state: CacheStateBuffer, fileList: Uint8Array, rootDir: Uint8Array,
  compressed: CachePayloadList, uncompressed: CachePayloadList, useHeldLock?: boolean): Promise<0 | -1>;
/** Releases the lock held for this state buffer; false when there was none. */
export function cacheClose(state: CacheStateBuffer): boolean;
/** Whether any descriptor holds a lock on the file. */
export function cacheIsLocked(cachePath: string): boolean;
/** True once no exclusive lock is held (or there is no file); false after `timeoutMs` (default: no limit). */
export function cacheWaitUnlocked(state: CacheStateBuffer, timeoutMs?: number | null): Promise<boolean>;
/** Cancels every operation in flight on this state buffer, and later ones until byte 80 is cleared. */
export function cacheFireCancel(state: CacheStateBuffer): void;
/** False when the cache file's stat hash equals the one the state buffer remembers. */
export function cacheStatHash(state: CacheStateBuffer): boolean;
/** Stores the cache file's current stat hash in the state buffer. */
export function cacheFileStatGet(state: CacheStateBuffer): void;
