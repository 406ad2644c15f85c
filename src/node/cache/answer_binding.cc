// The decoded answers of node/cache/answer_binding.h, and the two exports that only the cache
// class needs besides the session forms of open, lock and write: cacheSession, which makes the
// state buffer of one cache (the class never lays it out), and cacheSessionEntryTo, which reads
// one entry of an image.
#include "node/cache/answer_binding.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "cache/answer.h"
#include "cache/format.h"
#include "node/cache/cache_binding.h"
#include "node/exports.h"
#include "node/js.h"
#include "os/os.h"

namespace tarvik {
namespace cache {
namespace {

// By CacheStatus value.
constexpr const char* kStatusNames[] = {"unchanged",      "changed",       "fingerprintMismatch",
                                        "noCache",        "statRefreshed", "lockFailed",
                                        "versionMismatch"};
const char* statusName(CacheStatus status) {
  auto v = static_cast<uint32_t>(status);
  return v < std::size(kStatusNames) ? kStatusNames[v] : "noCache";
}

// Collects the properties of one answer object and defines them in one call.
class Fields {
 public:
  explicit Fields(napi_env env) : env_(env) {}
  void add(const char* name, napi_value value) {
    if (value == nullptr) ok_ = false;
    if (!ok_ || count_ == kMax) return;
    props_[count_++] = {name,   nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty,
                        nullptr};
  }
  void number(const char* name, double v) {
    napi_value value = nullptr;
    if (ok_ && napi_create_double(env_, v, &value) != napi_ok) ok_ = false;
    add(name, value);
  }
  void string(const char* name, const char* text, size_t length = NAPI_AUTO_LENGTH) {
    napi_value value = nullptr;
    if (ok_ && napi_create_string_utf8(env_, text, length, &value) != napi_ok) ok_ = false;
    add(name, value);
  }
  void null(const char* name) {
    napi_value value = nullptr;
    if (ok_ && napi_get_null(env_, &value) != napi_ok) ok_ = false;
    add(name, value);
  }
  // The object, or null with the Node-API error thrown.
  napi_value object() {
    napi_value result = nullptr;
    if (!ok_ || napi_create_object(env_, &result) != napi_ok ||
        napi_define_properties(env_, result, count_, props_) != napi_ok) {
      return js::throwLast(env_);
    }
    return result;
  }

 private:
  static constexpr size_t kMax = 12;
  napi_env env_;
  napi_property_descriptor props_[kMax];
  size_t count_ = 0;
  bool ok_ = true;
};

// The image's memory as an ArrayBuffer and where the Buffer starts in it.
struct Backing {
  napi_value buffer = nullptr;
  size_t offset = 0;
  uint8_t* data = nullptr;
  size_t length = 0;
};
bool backingOf(napi_env env, napi_value image, Backing* out) {
  void* data = nullptr;
  return napi_get_typedarray_info(env, image, nullptr, &out->length, &data, &out->buffer,
                                  &out->offset) == napi_ok &&
         (out->data = static_cast<uint8_t*>(data)) != nullptr;
}

// A Uint8Array over [at, at + length) of the image.
napi_value bytesView(napi_env env, const Backing& b, uint64_t at, uint64_t length) {
  napi_value view = nullptr;
  if (napi_create_typedarray(env, napi_uint8_array, length, b.buffer, b.offset + at, &view) !=
      napi_ok) {
    return nullptr;
  }
  return view;
}

// `count` u32 values at `at` as a Uint32Array: a view when they are aligned for one, a copy
// otherwise. The format's little-endian words are the platform's own: every platform the
// add-on builds for is little-endian.
napi_value u32View(napi_env env, const Backing& b, uint64_t at, uint32_t count) {
  napi_value view = nullptr;
  if ((b.offset + at) % 4 == 0) {
    if (napi_create_typedarray(env, napi_uint32_array, count, b.buffer, b.offset + at, &view) !=
        napi_ok) {
      return nullptr;
    }
    return view;
  }
  void* copy = nullptr;
  napi_value buffer = nullptr;
  if (napi_create_arraybuffer(env, 4 * size_t{count}, &copy, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, count, buffer, 0, &view) != napi_ok) {
    return nullptr;
  }
  if (count > 0) std::memcpy(copy, b.data + at, 4 * size_t{count});
  return view;
}

// {ends, data} of a list of items whose u32 ends lie at `endsAt` and bytes at `dataAt`.
napi_value itemsView(napi_env env, const Backing& b, uint64_t endsAt, uint32_t count,
                     uint64_t dataAt, uint64_t bytes) {
  Fields f(env);
  f.add("ends", u32View(env, b, endsAt, count));
  f.add("data", bytesView(env, b, dataAt, bytes));
  return f.object();
}

napi_value entryKinds(napi_env env, const Backing& b, const ImageRegions& r) {
  uint32_t count = r.counts.entries;
  void* data = nullptr;
  napi_value buffer = nullptr;
  napi_value kinds = nullptr;
  if (napi_create_arraybuffer(env, count, &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_uint8_array, count, buffer, 0, &kinds) != napi_ok) {
    return nullptr;
  }
  auto* out = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < count; ++i) {
    EntryRef e(b.data + r.body + format::kEntrySize * uint64_t{i});
    out[i] = static_cast<uint8_t>(entryKind(e));
  }
  return kinds;
}

}  // namespace

napi_value statusAnswer(napi_env env, CacheStatus status) {
  Fields f(env);
  f.string("status", statusName(status));
  return f.object();
}

napi_value lockFailedAnswer(napi_env env, const CachePathFault& fault,
                            const std::string& cachePath) {
  Fields f(env);
  f.string("status", statusName(CacheStatus::LockFailed));
  using Call = CachePathFault::Call;
  if (fault.call == Call::None) {
    f.null("fault");
  } else if (fault.call == Call::NotRegular) {
    Fields why(env);
    why.number("fileType", fault.fileType);
    why.number("fsMagic", fault.fsMagic);
    f.add("fault", why.object());
  } else {
    static constexpr const char* kCalls[] = {"", "open", "mkdir", "stat", "flock"};
    Fields why(env);
    why.string("syscall", kCalls[static_cast<uint32_t>(fault.call)]);
    // Node's number for the code, negated as the state's copy is: libuv's own on Windows.
    why.number("errno", -os::uvErrno(fault.error));
    why.string("path", cachePath.data(), std::min<size_t>(fault.pathBytes, cachePath.size()));
    f.add("fault", why.object());
  }
  return f.object();
}

napi_value openAnswer(napi_env env, CacheStatus status, napi_value image, uint64_t valueBytes,
                      const StoredListBytes* stored) {
  Fields f(env);
  f.string("status", statusName(status));
  Backing b;
  ImageRegions r;
  const uint64_t storedBytes = stored != nullptr ? stored->bytes : 0;
  // What follows the image proper: the values, then the stored list an open took.
  if (image == nullptr || !backingOf(env, image, &b) || valueBytes > b.length ||
      storedBytes > b.length - valueBytes ||
      !imageRegions(b.data, b.length - valueBytes - storedBytes, &r)) {
    return f.object();
  }
  const uint64_t valuesAt = b.length - valueBytes - storedBytes;
  const CacheCounts& c = r.counts;
  f.add("image", image);
  f.number("entries", c.entries);
  if (stored != nullptr) {
    if (storedBytes > 0) {
      f.add("stored", bytesView(env, b, b.length - storedBytes, storedBytes));
    } else {
      f.null("stored");
    }
  }
  if (status == CacheStatus::Changed) {
    f.add("kinds", entryKinds(env, b, r));
    uint64_t tail = valuesAt - r.end;
    if (tail > 0) {
      f.add("removed", bytesView(env, b, r.end, tail));
    } else {
      f.null("removed");
    }
  }
  f.add("payload", itemsView(env, b, r.uncompressedEnds(), c.uncompressedCount,
                             r.uncompressedData(), c.uncompressedBytes));
  f.add("compressedPayload", itemsView(env, b, r.compressedEnds(), c.compressedCount,
                                       r.compressedData(), c.compressedBytes));
  napi_value header = nullptr;
  void* copied = nullptr;
  if (napi_create_buffer_copy(env, 32, b.data + format::kUserHeader, &copied, &header) != napi_ok) {
    header = nullptr;
  }
  f.add("userHeader", header);
  // The values: one u32 end per entry, then the bytes.
  if (valueBytes >= 4 * uint64_t{c.entries} && valueBytes > 0) {
    uint64_t at = valuesAt;
    f.add("values", itemsView(env, b, at, c.entries, at + 4 * uint64_t{c.entries},
                              valueBytes - 4 * uint64_t{c.entries}));
  } else {
    f.null("values");
  }
  return f.object();
}

}  // namespace cache

Napi::Value cacheSession(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  std::string path;
  if (info.Length() >= 1 && info[0].IsString()) path = js::utf8(env, info[0]);
  int32_t lockTimeoutMs = info.Length() >= 2 ? js::i32(info, 1, -1) : -1;
  napi_value result = nullptr;
  void* data = nullptr;
  size_t length = state::kHeaderSize + path.size() + 1;
  if (napi_create_buffer(env, length, &data, &result) != napi_ok) {
    return Napi::Value(env, js::throwLast(env));
  }
  auto* s = static_cast<uint8_t*>(data);
  std::memset(s, 0, state::kHeaderSize);
  storeU32(s + state::kLockTimeoutMs, static_cast<uint32_t>(lockTimeoutMs));
  storeU32(s + state::kLockHandle, static_cast<uint32_t>(-1));
  std::memcpy(s + state::kCachePath, path.data(), path.size());
  s[state::kCachePath + path.size()] = 0;
  return Napi::Value(env, result);
}

// (image, index, record): what entry `index` of an image records, into `record` (a typed
// array of at least 48 bytes): inode, mtimeNs, ctimeNs and
// size as u64 in the platform's order, then the digest as a Digest128. Returns 2 for an entry
// the open confirmed (Current), 1 for another that records a file, 0 (record untouched) when it
// vouches for nothing, the index is past the entries, or the arguments are no image and record.
// A record the class reads without a call per field: a get() costs one crossing.
Napi::Value cacheSessionEntryTo(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_value none = nullptr;
  napi_create_uint32(env, 0, &none);
  if (info.Length() < 3) return Napi::Value(env, none);
  js::Bytes image = js::bytes(env, info[0]);
  js::Bytes out = js::bytes(env, info[2]);
  uint32_t index = UINT32_MAX;
  napi_get_value_uint32(env, info[1], &index);
  ImageRegions r;
  EntryRecord record;
  if (out.data == nullptr || js::byteLength(env, info[2]) < 48 ||
      !imageRegions(image.data, js::byteLength(env, info[0]), &r) || index >= r.counts.entries ||
      !entryRecord(EntryRef(image.data + r.body + format::kEntrySize * uint64_t{index}), &record)) {
    return Napi::Value(env, none);
  }
  const uint64_t stats[4] = {record.inode, record.mtimeNs, record.ctimeNs, record.size};
  std::memcpy(out.data, stats, sizeof stats);
  std::memcpy(out.data + sizeof stats, record.digest, sizeof record.digest);
  napi_value result = nullptr;
  napi_create_uint32(env, record.current ? 2 : 1, &result);
  return Napi::Value(env, result);
}

}  // namespace tarvik
