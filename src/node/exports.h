// The native side of every exported function. Each runs on its environment's JavaScript thread.
#pragma once

#include <napi.h>

namespace tarvik {

using ExportFn = Napi::Value (*)(const Napi::CallbackInfo&);

// The export table in registration order (Object.keys order). Functions are X(name); the
// three cache layout numbers are N(name, value).
#define TARVIK_EXPORT_TABLE(X, N)        \
  X(getCpuFeatures)                      \
  X(digestBufferTo)                      \
  X(digestBufferRangeTo)                 \
  X(digestStringTo)                      \
  X(encodedPathsDigestFilesParallelTo)   \
  X(encodedPathsDigestFilesSequentialTo) \
  X(digestFileTo)                        \
  X(encodedPathsDigestEachFile)          \
  X(streamAllocState)                    \
  X(streamReset)                         \
  X(streamAddBuffer)                     \
  X(streamAddString)                     \
  X(streamDigestTo)                      \
  X(streamAddFile)                       \
  X(streamAddFilesParallel)              \
  X(streamAddFilesSequential)            \
  X(streamIsBusy)                        \
  X(streamClone)                         \
  X(cacheOpen)                           \
  X(cacheOpenLockOnly)                   \
  X(cacheWrite)                          \
  X(cacheWriteNew)                       \
  N(cacheAbiVersion, 1)                  \
  N(cacheAbiStateHeaderSize, 96)         \
  N(cacheAbiHeaderSize, 80)              \
  X(cacheClose)                          \
  X(cacheIsLocked)                       \
  X(cacheWaitUnlocked)                   \
  X(cacheFireCancel)                     \
  X(cacheStatHash)                       \
  X(cacheFileStatGet)                    \
  X(filesEqual)                          \
  X(findProjectRoot)                     \
  X(findProjectRootSync)                 \
  X(findNearestProjectFiles)             \
  X(findNearestProjectFilesSync)         \
  X(poolTrim)                            \
  X(lz4CompressBlock)                    \
  X(lz4CompressBlockTo)                  \
  X(lz4CompressBlockAsync)               \
  X(lz4DecompressBlock)                  \
  X(lz4DecompressBlockTo)                \
  X(lz4DecompressBlockAsync)             \
  X(lz4CompressBound)                    \
  X(lz4ReadAndCompress)                  \
  X(lz4DecompressAndWrite)               \
  X(lz4FrameCompressFile)                \
  X(lz4FrameDecompressFile)              \
  X(digestHex)

// The cache class's own entry points (lib/cache): its state buffer, its open, lock-only open and
// write with decoded answers and explicit header fields, and one entry's record. They are
// properties of the export object that Object.keys does not list, so that the flat table
// above, its order and its count stay as they are; tarvik/native reaches them by name.
#define TARVIK_SESSION_TABLE(X) \
  X(cacheSession)               \
  X(cacheSessionOpen)           \
  X(cacheSessionOpenStored)     \
  X(cacheSessionLock)           \
  X(cacheSessionWrite)          \
  X(cacheSessionEntryTo)

#define TARVIK_DECLARE_EXPORT(name) Napi::Value name(const Napi::CallbackInfo& info);
#define TARVIK_IGNORE_NUMBER(name, value)
TARVIK_EXPORT_TABLE(TARVIK_DECLARE_EXPORT, TARVIK_IGNORE_NUMBER)
TARVIK_SESSION_TABLE(TARVIK_DECLARE_EXPORT)
#undef TARVIK_DECLARE_EXPORT
#undef TARVIK_IGNORE_NUMBER

}  // namespace tarvik
