// Cache images lent to JavaScript, and what keeps their memory alive while pool threads work
// on it. JavaScript thread only.
//
// A strong reference keeps a Buffer from being collected, but not from being freed: when an
// environment is torn down (a Worker terminated, say), Node.js frees every external Buffer's
// memory before any of the add-on's cleanup hooks can stop its pool. An image that a write
// is still refreshing or storing is therefore pinned, and its finalizer, finding it pinned,
// first makes every task of the environment end.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "node/addon.h"

namespace tarvik::cache {

// Hands `bytes` (malloc'ed, `length` of them) to JavaScript as an external Buffer that frees
// them when collected. Null, with the Node-API error thrown and the bytes freed, on failure.
napi_value lendImage(napi_env env, uint8_t* bytes, size_t length);

// The lent images that one task works on. Memory that is no lent image needs no pin.
class ImagePins {
 public:
  explicit ImagePins(AddonData* data) : data_(data) {}
  ImagePins(const ImagePins&) = delete;
  ImagePins& operator=(const ImagePins&) = delete;
  ~ImagePins();

  // Pins the lent image that holds [bytes, bytes + length), if any.
  void pin(const void* bytes, size_t length);

 private:
  AddonData* data_;
  std::vector<uintptr_t> keys_;
};

}  // namespace tarvik::cache
