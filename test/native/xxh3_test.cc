// Every XXH3 kernel variant this processor can run must give the same digests, one-shot and
// streaming, including the variants it does not run by default.
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hash/digest.h"
#include "hash/stream.h"
#include "hash/xxh3.h"

namespace tarvik::xxh {
namespace {

// Aligned heap blocks as the tests want them (Windows' C library has no posix_memalign).
void* alignedBlock(size_t alignment, size_t size) {
#if defined(_WIN32)
  return _aligned_malloc(size, alignment);
#else
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
#endif
}
void freeAlignedBlock(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

// The sizes where XXH3 changes paths: the short cases (0, 1-3, 4-8, 9-16, 17-128, 129-240), the
// long loop's 64-byte stripes and 1024-byte blocks, and the streaming state's 256-byte buffer.
const std::vector<size_t> kSizes = {0,
                                    1,
                                    3,
                                    4,
                                    8,
                                    9,
                                    16,
                                    17,
                                    63,
                                    64,
                                    65,
                                    128,
                                    129,
                                    240,
                                    241,
                                    255,
                                    256,
                                    257,
                                    1023,
                                    1024,
                                    1025,
                                    2047,
                                    2048,
                                    2049,
                                    4095,
                                    4096,
                                    4097,
                                    (1 << 16) + 1,
                                    (1 << 20) + 7};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return data;
}

std::string hex(const uint8_t* bytes) {
  std::string s;
  char two[3];
  for (int i = 0; i < 16; i++) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

std::string hex(XXH128_hash_t h) {
  uint8_t bytes[16];
  storeDigest128(h, bytes);
  return hex(bytes);
}

// Feeds `data` in pieces of the given sizes, cycling through them.
XXH128_hash_t streamed(const Kernels& k, const std::vector<uint8_t>& data,
                       const std::vector<size_t>& pieces, uint64_t seed = 0) {
  XXH3_state_t state;
  reset(&state, seed);
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    EXPECT_EQ(k.update(&state, data.data() + at, n), XXH_OK);
    at += n;
  }
  return k.digest(&state);
}

#if defined(__x86_64__)
// SSE2 is part of x86-64: the reference the wider variants must match.
const Kernels& kBaseline = sse2Kernels;

// The variants this processor can run, SSE2 first.
std::vector<const Kernels*> variants() {
  std::vector<const Kernels*> v = {&sse2Kernels};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    v.push_back(&avx2Kernels);
    v.push_back(&avx2farKernels);
  }
  if (__builtin_cpu_supports("avx512f")) v.push_back(&avx512Kernels);
  return v;
}
#else
// NEON is part of arm64: its one variant.
const Kernels& kBaseline = neonKernels;

std::vector<const Kernels*> variants() {
  return {&neonKernels};
}
#endif

TEST(Xxh3Kernels, KnownValuesInEveryVariant) {
  // Printed by xxh128sum for the pattern() bytes of each size.
  const std::pair<size_t, const char*> known[] = {
      {0, "99aa06d3014798d86001c324468d497f"},
      {3, "c925ae1797c3998f6811538b444fc6dc"},
      {17, "825a0db7d0afe2c0cfea252f6b7ed7e9"},
      {129, "fc1d02037be48a62821740ece8839b64"},
      {241, "d894c74b1b3ea28f44dbd3180a664e27"},
      {1025, "6d3c3bcc7e83055f027f8ed1f658e5fc"},
      {(1 << 20) + 7, "c474d531da9c9f1ba3b3dfda6c9d7014"},
  };
  for (const Kernels* k : variants()) {
    for (auto [size, expected] : known) {
      auto data = pattern(size);
      EXPECT_EQ(hex(k->hash(data.data(), size)), expected) << k->name << " size " << size;
      EXPECT_EQ(hex(streamed(*k, data, {size + 1})), expected) << k->name << " size " << size;
    }
  }
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t out[16];
  hash::digestTo(hello, sizeof hello, out);
  EXPECT_EQ(hex(out), "b5e9c1ad071b3e7fc779cfaa5e523818");
  // digestTo hashes short inputs itself and hands long ones to the kernels.
  for (size_t size : kSizes) {
    auto data = pattern(size);
    hash::digestTo(data.data(), size, out);
    EXPECT_EQ(hex(out), hex(kBaseline.hash(data.data(), size))) << "size " << size;
  }
}

TEST(Xxh3Kernels, WiderVariantsMatchSse2OneShot) {
  const auto v = variants();
  if (v.size() == 1) GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512";
  for (const Kernels* k : v) {
    for (size_t size : kSizes) {
      auto data = pattern(size);
      // Also from odd addresses and from one inside a cache line: the kernels load unaligned.
      for (size_t shift : {0, 1, 16}) {
        if (shift > size) continue;
        const uint8_t* p = data.data() + shift;
        size_t n = size - shift;
        EXPECT_EQ(hex(k->hash(p, n)), hex(kBaseline.hash(p, n)))
            << k->name << " size " << n << " at +" << shift;
      }
    }
  }
}

// The seeded secret is derived outside the kernels and then read by them; the reference here is
// xxHash compiled into this test with the default flags.
TEST(Xxh3Kernels, SeededStreamsMatchInEveryVariant) {
  for (const Kernels* k : variants()) {
    for (uint64_t seed : {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}}) {
      for (size_t size : {size_t{241}, size_t{1025}, size_t{(1 << 16) + 1}}) {
        auto data = pattern(size);
        EXPECT_EQ(hex(streamed(*k, data, {1000, 17}, seed)),
                  hex(XXH3_128bits_withSeed(data.data(), size, seed)))
            << k->name << " seed " << seed << " size " << size;
      }
    }
  }
}

TEST(Xxh3Kernels, StreamingWithUnevenSplitsMatchesOneShot) {
  const std::vector<std::vector<size_t>> splits = {
      {1}, {7, 1, 63}, {64, 255, 1}, {256, 3, 1025}, {1000, 17, 4096, 2}};
  for (const Kernels* k : variants()) {
    for (size_t size : kSizes) {
      auto data = pattern(size);
      std::string expected = hex(kBaseline.hash(data.data(), size));
      for (const auto& pieces : splits) {
        if (size > 70000 && pieces[0] == 1 && pieces.size() == 1) continue;  // slow, adds nothing
        EXPECT_EQ(hex(streamed(*k, data, pieces)), expected)
            << k->name << " size " << size << " first piece " << pieces[0];
      }
    }
  }
}

// A seeded reset may keep the secret already in the state when the state's seed field holds
// that seed and no external secret is set. Memory freed with exactly that image (the seed at
// the seed field's offset, null after it, anything else in the secret) must not make a new
// state digest with a stale secret.
TEST(Xxh3Stream, SeededStatesIgnoreStaleHeapMemory) {
  constexpr size_t kSeedAt = offsetof(XXH3_state_t, seed) % StreamState::kAlignment;
  constexpr size_t kExtSecretAt = offsetof(XXH3_state_t, extSecret) % StreamState::kAlignment;
  const auto data = pattern(1000);  // past 240 bytes, where the secret matters
  for (uint64_t seed : {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}, ~uint64_t{0}}) {
    const std::string expected = hex(XXH3_128bits_withSeed(data.data(), data.size(), seed));
    // Blocks of several sizes, so that whichever free chunk the next aligned allocation is cut
    // from holds the image at every 64-byte boundary.
    std::vector<void*> blocks;
    for (size_t size : {size_t{584}, size_t{700}, size_t{4096}, size_t{65536}}) {
      for (int i = 0; i < 16; i++) {
        void* p = alignedBlock(StreamState::kAlignment, size);
        ASSERT_NE(p, nullptr);
        auto* bytes = static_cast<uint8_t*>(p);
        std::memset(bytes, 0xa5, size);
        for (size_t at = 0; at + StreamState::kAlignment <= size; at += StreamState::kAlignment) {
          std::memcpy(bytes + at + kSeedAt, &seed, 8);
          std::memset(bytes + at + kExtSecretAt, 0, 8);
        }
        blocks.push_back(p);
      }
    }
    for (void* p : blocks) freeAlignedBlock(p);

    std::vector<StreamState*> states;
    for (int i = 0; i < 64; i++) {
      void* memory = alignedBlock(StreamState::kAlignment, sizeof(StreamState));
      ASSERT_NE(memory, nullptr);
      StreamState* state = initStreamState(memory, sizeof(StreamState), seed);
      ASSERT_EQ(static_cast<void*>(state), memory);
      states.push_back(state);
      state->update(data.data(), data.size());
      EXPECT_EQ(hex(digest(state->xxh())), expected) << "seed " << seed << " state " << i;
      // A reset to the same seed must not keep whatever secret the state had either.
      state->reset(seed);
      state->update(data.data(), data.size());
      EXPECT_EQ(hex(digest(state->xxh())), expected) << "seed " << seed << " reset " << i;
    }
    for (StreamState* state : states) freeAlignedBlock(state);
  }
}

// Inputs from kLongInput on go to another kernel than shorter ones; a stream may see both.
TEST(Xxh3Kernels, LongInputsGiveTheSameDigests) {
  const auto data = pattern(kLongInput + 1000);
  const std::string expected = hex(kBaseline.hash(data.data(), data.size()));
  EXPECT_EQ(hex(hash128(data.data(), data.size())), expected);
  // Every variant, from where Buffers start: the far prefetch reaches past the input's end.
  for (const Kernels* k : variants()) {
    for (size_t shift : {1, 16}) {
      const uint8_t* p = data.data() + shift;
      size_t n = data.size() - shift;
      EXPECT_EQ(hex(k->hash(p, n)), hex(kBaseline.hash(p, n))) << k->name << " at +" << shift;
    }
  }
  XXH3_state_t state;
  reset(&state);
  update(&state, data.data(), 999);
  update(&state, data.data() + 999, kLongInput);
  update(&state, data.data() + 999 + kLongInput, 1);
  EXPECT_EQ(hex(digest(&state)), expected);
}

#if defined(__x86_64__)
// Bits of XGETBV(1), the register state in use: the upper halves of YMM0-15 and of ZMM0-15.
// A kernel that returns with them in use slows every later SSE instruction of the process.
constexpr unsigned kUpperVectorState = (1u << 2) | (1u << 6);
bool canReadStateInUse() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(0xd, 1, &a, &b, &c, &d) && (a & (1u << 2)) != 0;
}
unsigned upperVectorStateInUse() {
  unsigned lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return lo & kUpperVectorState;
}

TEST(Xxh3Kernels, EveryVariantReturnsWithTheUpperVectorStateClean) {
  if (!canReadStateInUse()) GTEST_SKIP() << "XGETBV(1) is not available";
  const auto data = pattern((1 << 20) + 7);
  for (const Kernels* k : variants()) {
    for (size_t size : {size_t{1000}, data.size()}) {
      const unsigned before = upperVectorStateInUse();
      XXH128_hash_t h = k->hash(data.data(), size);
      EXPECT_EQ(upperVectorStateInUse() & ~before, 0u) << k->name << " hash of " << size;
      XXH3_state_t state;
      reset(&state);
      k->update(&state, data.data(), size);
      EXPECT_EQ(upperVectorStateInUse() & ~before, 0u) << k->name << " update of " << size;
      h.low64 ^= k->digest(&state).low64;
      EXPECT_EQ(upperVectorStateInUse() & ~before, 0u) << k->name << " digest";
      EXPECT_EQ(h.low64, 0u) << k->name;  // the same digest both ways
    }
  }
}

TEST(Xxh3Kernels, ActiveIsTheBestAvailable) {
  __builtin_cpu_init();
  const Kernels* best = __builtin_cpu_supports("avx512f") ? &avx512Kernels
                        : __builtin_cpu_supports("avx2")  ? &avx2Kernels
                                                          : &sse2Kernels;
  EXPECT_EQ(active, best) << "active " << active->name << ", best " << best->name;
  // Inputs past the caches: AVX2 with the far prefetch, wherever AVX2 runs.
  EXPECT_EQ(activeLong, best == &sse2Kernels ? best : &avx2farKernels) << activeLong->name;
  EXPECT_EQ(kernelsFor(kLongInput - 1), active);
  EXPECT_EQ(kernelsFor(kLongInput), activeLong);
  const auto runnable = variants();
  for (const Kernels* k : allKernels) {
    EXPECT_EQ(supported(*k), std::find(runnable.begin(), runnable.end(), k) != runnable.end())
        << k->name;
  }
}
#else
TEST(Xxh3Kernels, ActiveIsTheBestAvailable) {
  EXPECT_EQ(active, &neonKernels) << active->name;
  EXPECT_EQ(activeLong, &neonKernels) << activeLong->name;
  EXPECT_TRUE(supported(neonKernels));
}
#endif

TEST(Digest, RangeRulesDoNotWrap) {
  EXPECT_TRUE(hash::digestFits(16, 0));
  EXPECT_TRUE(hash::digestFits(20, 4));
  EXPECT_FALSE(hash::digestFits(20, 5));
  EXPECT_FALSE(hash::digestFits(15, 0));
  EXPECT_FALSE(hash::digestFits(16, 0xffffffffu));
  EXPECT_TRUE(hash::rangeFits(10, 10, 0));
  EXPECT_TRUE(hash::rangeFits(10, 3, 7));
  EXPECT_FALSE(hash::rangeFits(10, 4, 7));
  EXPECT_FALSE(hash::rangeFits(10, 0, 11));
  EXPECT_FALSE(hash::rangeFits(10, 0xffffffffu, 2));  // the sum would wrap to 1
}

}  // namespace
}  // namespace tarvik::xxh
