// Types of the tarvik package. Each area keeps its declarations in lib/types/<area>.d.ts, but
// for the flat cache functions, declared in native.d.ts with the byte layouts they exchange;
// an area added here is also exported by name in index.js and index.mjs.
export * from './types/core';
export * from './types/digest';
export * from './types/xxh128';
export * from './types/pool';
export * from './types/lz4';
export * from './types/lz4-file';
export * from './types/lz4-frame';
export * from './types/hash';
export * from './types/stream';
export * from './types/project';
export type { CacheStateBuffer, CacheStatus, CachePayloadList } from './native';
export {
  cacheAbiVersion,
  cacheAbiStateHeaderSize,
  cacheAbiHeaderSize,
  cacheOpen,
  cacheOpenLockOnly,
  cacheClose,
  cacheIsLocked,
  cacheWaitUnlocked,
  cacheFireCancel,
  cacheWrite,
  cacheWriteNew,
  cacheStatHash,
  cacheFileStatGet,
} from './native';
export * from './types/file-hash-cache';
