// The limit for the digest benchmarks: XXH3-128 in a plain C++ loop, with no JavaScript in
// between, through every kernel variant this processor can run; the benchmark takes the fastest,
// whichever the add-on would choose. A bench-only Node-API module, never part of tarvik.node:
//   kernels()                      names of the variants this processor can run
//   slice(input, kernel, seconds)  seconds per digest of `input`'s bytes over a timed slice
//
// It runs in the benchmark's own process on the benchmark's own Buffer, between tarvik's timed
// slices: at 64 MiB the hash waits for memory, and this machine's memory bandwidth moves by up
// to 1.8x between one tenth of a second and the next. A limit in another process, over other
// memory, in other time slots (and more of them) measured the machine's mood as much as the
// loop: tarvik ranged from 0.77x to 1.23x of it, run to run. Here both hash the same bytes at
// the same address, on the same thread and pages, in alternating slices of the same length and
// number.
#include <time.h>
#include "bench_module.h"

#include <cstdint>

#include "hash/xxh3.h"

namespace {

using tarvik::xxh::Kernels;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The variants this processor runs, in allKernels order (the widest first).
struct Runnable {
  const Kernels* list[tarvik::xxh::kKernelCount];
  uint32_t count = 0;
  Runnable() {
    for (const Kernels* k : tarvik::xxh::allKernels) {
      if (tarvik::xxh::supported(*k)) list[count++] = k;
    }
  }
};
const Runnable runnable;

// Up to 240 bytes XXH3 runs the same scalar code in every variant, inlined here as the add-on
// inlines it; beyond that, the variant's own kernel.
inline XXH128_hash_t digest(const Kernels& k, const uint8_t* data, size_t n) {
  return n <= XXH3_MIDSIZE_MAX ? XXH3_128bits(data, n) : k.hash(data, n);
}

double slice(const Kernels& k, const uint8_t* data, size_t n, double seconds) {
  // Small inputs are batched so that clock reads do not count; a large one takes milliseconds.
  const int batch = n <= (size_t{64} << 10) ? 64 : 1;
  uint64_t sink = 0;
  uint64_t calls = 0;
  double start = now();
  double end = start;
  do {
    for (int i = 0; i < batch; i++) {
      XXH128_hash_t h = digest(k, data, n);
      sink += h.low64;
      asm volatile("" : : "r"(sink) : "memory");
    }
    calls += batch;
    end = now();
  } while (end - start < seconds);
  return (end - start) / static_cast<double>(calls);
}

napi_value kernels(napi_env env, napi_callback_info) {
  napi_value list = nullptr;
  napi_create_array_with_length(env, runnable.count, &list);
  for (uint32_t i = 0; i < runnable.count; i++) {
    napi_value name = nullptr;
    napi_create_string_utf8(env, runnable.list[i]->name, NAPI_AUTO_LENGTH, &name);
    napi_set_element(env, list, i, name);
  }
  return list;
}

napi_value timedSlice(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  void* data = nullptr;
  size_t length = 0;
  uint32_t kernel = 0;
  double seconds = 0;
  if (argc != 3 ||
      napi_get_typedarray_info(env, argv[0], nullptr, &length, &data, nullptr, nullptr) !=
          napi_ok ||
      napi_get_value_uint32(env, argv[1], &kernel) != napi_ok || kernel >= runnable.count ||
      napi_get_value_double(env, argv[2], &seconds) != napi_ok) {
    napi_throw_type_error(env, nullptr, "slice(input, kernel, seconds)");
    return nullptr;
  }
  napi_value result = nullptr;
  napi_create_double(
      env, slice(*runnable.list[kernel], static_cast<const uint8_t*>(data), length, seconds),
      &result);
  return result;
}

void init(napi_env env, napi_value exports) {
  bench::define(env, exports, "kernels", &kernels);
  bench::define(env, exports, "slice", &timedSlice);
}

}  // namespace

TARVIK_BENCH_MODULE(init)
