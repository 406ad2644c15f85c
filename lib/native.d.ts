// Types of `tarvik/native`: the add-on's flat functions, unchecked. They take the types below but
// read arguments leniently: a typed array by its element count (pass a Uint8Array or Buffer),
// a non-array as empty, numbers modulo 2^32, a missing number as its default.
export * from './types/core';
export * from './types/digest';
export * from './types/pool';
export * from './types/lz4';
export * from './types/lz4-file';
export * from './types/lz4-frame';
export * from './types/project';
export * from './types/cache';
export type { EachFileDigests, FileStatus } from './types/hash';
export {
  digestFileTo,
  encodedPathsDigestEachFile,
  encodedPathsDigestFilesParallelTo,
  encodedPathsDigestFilesSequentialTo,
  streamAddFile,
  streamAddFilesParallel,
  streamAddFilesSequential,
} from './types/hash';
export {
  StreamState,
  streamAllocState,
  streamReset,
  streamAddBuffer,
  streamAddString,
  streamDigestTo,
  streamIsBusy,
  streamClone,
  filesEqual,
} from './types/stream';
