// The answers the cache class gets from the add-on: an open's image decoded into plain values
// and views over it (cache/answer.h), a failed lock's reason, and one entry's record. The flat
// exports keep the state buffer and the image as they are; these are what FileHashCache reads,
// so that it knows no byte of either. JavaScript thread only.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

#include "cache/cache_path.h"
#include "cache/state.h"

namespace tarvik::cache {

// {status, image, entries, kinds, removed, payload, compressedPayload, userHeader, values} of
// an open that got the lock and resolved with `image` (a lent Buffer whose last `valueBytes`
// are the entries' values, followed by `stored->bytes` more). `kinds` (a Uint8Array of
// EntryKind, one per entry) and `removed` (an EncodedPathList of the stored paths that left the
// list, or null) only with Changed; `image` is left out when the bytes are no image. An open of
// the stored list (`stored` given) also has `stored`: the list it took as an EncodedPathList (a
// Uint8Array over the last bytes), or null when it took none. Null with the Node-API error
// thrown.
struct StoredListBytes {
  uint64_t bytes = 0;
};
napi_value openAnswer(napi_env env, CacheStatus status, napi_value image, uint64_t valueBytes,
                      const StoredListBytes* stored = nullptr);

// {status: 'lockFailed', fault} for a lock that could not be had: fault is null when the lock
// stayed held, {syscall, errno, path} when a call failed on `cachePath` (path: the part of it
// concerned), {fileType, fsMagic} when no regular file is there.
napi_value lockFailedAnswer(napi_env env, const CachePathFault& fault,
                            const std::string& cachePath);

// {status} alone.
napi_value statusAnswer(napi_env env, CacheStatus status);

}  // namespace tarvik::cache
