#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lz4/lz4.h"
#include "os/os.h"

namespace tarvik {
namespace {

std::vector<uint8_t> sample(size_t length, unsigned seed, int randomPercent) {
  std::mt19937 rng(seed);
  static const char* words[] = {"const ", "return ", "function ", "=> ", "{\n", "}\n", "x", "42"};
  std::vector<uint8_t> out;
  out.reserve(length + 16);
  while (out.size() < length) {
    if (static_cast<int>(rng() % 100) < randomPercent) {
      out.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = words[rng() % 8];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  out.resize(length);
  return out;
}

std::vector<uint8_t> reference(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(in.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                               reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                               static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

TEST(Lz4Block, BoundFollowsTheLibrary) {
  for (uint64_t n : {0ull, 1ull, 254ull, 255ull, 65536ull, 2113929216ull}) {
    EXPECT_EQ(lz4::compressBound(n), static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(n))))
        << n;
  }
  EXPECT_EQ(lz4::compressBound(2113929217ull), 0u);
  EXPECT_EQ(lz4::compressBound(1ull << 40), 0u);
}

// Same bytes as LZ4_compress_default for the same input, whatever capacity and whichever way
// the output block is had; one byte less room than needed fails cleanly.
TEST(Lz4Block, OutputIsTheLibrarysDefault) {
  struct Case {
    size_t length;
    int randomPercent;
  } cases[] = {{1, 0},     {13, 0},       {4096, 5},    {65535, 20},  {65536, 20},
               {65537, 2}, {300000, 100}, {1 << 20, 0}, {5 << 20, 10}};
  for (const Case& c : cases) {
    std::vector<uint8_t> in = sample(c.length, static_cast<unsigned>(c.length), c.randomPercent);
    std::vector<uint8_t> want = reference(in);
    ASSERT_FALSE(want.empty());

    std::vector<uint8_t> tight(want.size());
    EXPECT_EQ(lz4::compressInto(in.data(), in.size(), tight.data(), tight.size()), want.size());
    EXPECT_EQ(tight, want) << c.length;
    EXPECT_EQ(lz4::compressInto(in.data(), in.size(), tight.data(), tight.size() - 1), 0u);
    // A capacity past the codec's int range is clamped, not wrapped.
    std::vector<uint8_t> roomy(want.size() + 64);
    EXPECT_EQ(lz4::compressInto(in.data(), in.size(), roomy.data(), (size_t{1} << 32) + 1),
              want.size());

    lz4::OutputBlock block;
    ASSERT_EQ(lz4::compressToNew(in.data(), in.size(), block), lz4::Status::Ok);
    EXPECT_EQ(std::vector<uint8_t>(block.data(), block.data() + block.size()), want) << c.length;

    lz4::OutputBlock back;
    ASSERT_EQ(lz4::decompressToNew(block.data(), block.size(), in.size(), back), lz4::Status::Ok);
    EXPECT_EQ(back.size(), in.size());
    EXPECT_EQ(std::memcmp(back.data(), in.data(), in.size()), 0) << c.length;
    lz4::OutputBlock wrong;
    EXPECT_EQ(lz4::decompressToNew(block.data(), block.size(), in.size() + 1, wrong),
              lz4::Status::Failed);
    EXPECT_FALSE(wrong);
  }
}

// The state each thread keeps is reset only as far as its last use requires: whatever came
// before (a larger input, a smaller one, one past 64 KiB where the codec switches its table's
// kind, an incompressible one), each compression is byte for byte LZ4_compress_default's, on
// every thread.
TEST(Lz4Block, AKeptStateGivesTheDefaultBytesWhateverCameBefore) {
  struct Case {
    size_t length;
    int randomPercent;
  } order[] = {{4096, 5},    {100, 0},    {70000, 10}, {4095, 20},  {4097, 3}, {65535, 1},
               {1 << 20, 0}, {2000, 100}, {4096, 5},   {65536, 40}, {12, 0},   {4096, 60}};
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::vector<uint8_t>> wanted;
  for (const Case& c : order) {
    inputs.push_back(
        sample(c.length, static_cast<unsigned>(c.length * 7 + c.randomPercent), c.randomPercent));
    wanted.push_back(reference(inputs.back()));
  }
  auto run = [&](int rounds) {
    int wrong = 0;
    std::vector<uint8_t> out(lz4::compressBound(1 << 20));
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < inputs.size(); ++i) {
        const size_t n =
            lz4::compressInto(inputs[i].data(), inputs[i].size(), out.data(), out.size());
        if (n != wanted[i].size() || std::memcmp(out.data(), wanted[i].data(), n) != 0) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_EQ(run(3), 0);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { wrong += run(2); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Lz4Block, NothingToDo) {
  uint8_t byte = 7, out[32];
  lz4::OutputBlock block;
  EXPECT_EQ(lz4::compressInto(&byte, 0, out, sizeof out), 0u);
  EXPECT_EQ(lz4::compressToNew(&byte, 0, block), lz4::Status::Failed);
  EXPECT_EQ(lz4::decompressToNew(&byte, 1, 0, block), lz4::Status::Failed);
  EXPECT_FALSE(lz4::decompressInto(&byte, lz4::kMaxCompressedSize + 1, out, 1));
}

// Every truncation and many corruptions of a block, each in an allocation of exactly its size
// so that the address sanitizer sees any read or write past either end.
TEST(Lz4Block, CorruptInputStaysInBounds) {
  std::vector<uint8_t> in = sample(3000, 3, 15);
  std::vector<uint8_t> block = reference(in);
  auto decodes = [&](const std::vector<uint8_t>& bytes, size_t size) {
    auto* src = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (!bytes.empty()) std::memcpy(src, bytes.data(), bytes.size());
    auto* dst = static_cast<uint8_t*>(std::malloc(size));
    bool ok = lz4::decompressInto(src, bytes.size(), dst, size);
    std::free(src);
    std::free(dst);
    return ok;
  };
  EXPECT_TRUE(decodes(block, in.size()));
  for (size_t cut = 0; cut < block.size(); ++cut) {
    EXPECT_FALSE(decodes(std::vector<uint8_t>(block.begin(), block.begin() + cut), in.size()))
        << cut;
  }
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bad = block;
    bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    decodes(bad, in.size());
    decodes(bad, in.size() / 2);
  }
}

// A large fresh output gets huge-page advice; its bytes are the same.
TEST(Lz4Block, LargeOutputsRoundTrip) {
  std::vector<uint8_t> in = sample(9 << 20, 4, 30);
  lz4::OutputBlock block, back;
  ASSERT_EQ(lz4::compressToNew(in.data(), in.size(), block), lz4::Status::Ok);
  ASSERT_EQ(lz4::decompressToNew(block.data(), block.size(), in.size(), back), lz4::Status::Ok);
  EXPECT_EQ(std::memcmp(back.data(), in.data(), in.size()), 0);
}

// The mapping behind a large output: [begin, end) of each mapping of the process that
// overlaps [p, p + size), from /proc/self/maps.
std::vector<std::pair<uintptr_t, uintptr_t>> mappingsOver(const void* p, size_t size) {
  std::vector<std::pair<uintptr_t, uintptr_t>> found;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return found;
  const auto at = reinterpret_cast<uintptr_t>(p);
  unsigned long begin = 0, end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::sscanf(line, "%lx-%lx", &begin, &end) == 2 && begin < at + size && at < end) {
      found.emplace_back(begin, end);
    }
  }
  std::fclose(maps);
  return found;
}

// From 2 MiB on an output is a mapping of its own: it starts on a huge-page boundary, holds
// whole small pages of exactly its size and no slack, and is gone once released; below 2 MiB
// it is malloc's, 64-byte aligned. Shrinking keeps the bytes, and a mapping shrunk below 2 MiB
// becomes a malloc block, as its size says.
TEST(Lz4Block, OutputMemoryFollowsItsSize) {
  constexpr uintptr_t kHuge = lz4::kHugePage;
#if defined(_WIN32)
  GTEST_SKIP() << "reads the process's mappings from /proc/self/maps; Windows outputs are "
                  "plain allocations on its 64 KiB boundary (base/memory.cc)";
#endif
  const size_t page = os::pageSize();
  for (size_t size : {size_t{1}, size_t{4097}, kHuge - 1, kHuge, kHuge + 1, size_t{9} << 20,
                      (size_t{9} << 20) + 4095}) {
    auto* block = static_cast<uint8_t*>(lz4::allocateOutput(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << size;
    std::memset(block, 0x5a, size);
    if (size >= lz4::kLargeOutput) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u) << size;
      auto maps = mappingsOver(block, size);
      ASSERT_EQ(maps.size(), 1u) << size;
      EXPECT_EQ(maps[0].first, reinterpret_cast<uintptr_t>(block)) << size;
      EXPECT_EQ(maps[0].second - maps[0].first, (size + page - 1) / page * page) << size;
    }
    lz4::freeOutput(block, size);
    if (size >= lz4::kLargeOutput) {
      EXPECT_TRUE(mappingsOver(block, size).empty()) << size;
    }
  }

  struct Shrink {
    size_t from, to;
  } shrinks[] = {{5000, 100},
                 {size_t{12} << 20, (size_t{5} << 20) + 17},
                 {size_t{12} << 20, kHuge},
                 {size_t{12} << 20, kHuge - 1},
                 {size_t{3} << 20, 1},
                 {size_t{3} << 20, size_t{3} << 20}};
  for (const Shrink& c : shrinks) {
    lz4::OutputBlock block = lz4::OutputBlock::allocate(c.from);
    ASSERT_TRUE(block);
    for (size_t i = 0; i < c.from; ++i) block.data()[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(block.shrink(c.to)) << c.from << " to " << c.to;
    EXPECT_EQ(block.size(), c.to);
    size_t differing = 0;
    for (size_t i = 0; i < c.to; ++i) differing += block.data()[i] != static_cast<uint8_t>(i * 31);
    EXPECT_EQ(differing, 0u) << c.from << " to " << c.to;
    if (c.to >= lz4::kLargeOutput) {
      auto maps = mappingsOver(block.data(), c.from);
      ASSERT_EQ(maps.size(), 1u);
      EXPECT_EQ(maps[0].second - maps[0].first, (c.to + page - 1) / page * page);
    }
  }
}

// The one output policy of the allocating exports, by caller and size: the synchronous forms
// carve outputs up to the bound of 4 KiB from the pool and return larger ones in Buffers of
// Node's (a compressor through a scratch block, on the stack while its bound fits there), the
// promise forms blocks of the add-on's own; decompressions from 8 MiB on have a pool thread
// fault the output in.
TEST(Lz4Output, OnePlanPerCallerAndSize) {
  using lz4::Caller;
  using lz4::Coding;
  using lz4::OutputSource;
  struct Case {
    Coding coding;
    Caller caller;
    size_t length;
    OutputSource source;
    size_t capacity;
    bool scratch, onStack, prefault;
  } cases[] = {
      {Coding::Compress, Caller::Sync, 0, OutputSource::Empty, 0, false, false, false},
      {Coding::Decompress, Caller::Async, 0, OutputSource::Empty, 0, false, false, false},
      {Coding::Compress, Caller::Sync, 20, OutputSource::Pooled, 36, false, false, false},
      {Coding::Compress, Caller::Sync, 4096, OutputSource::Pooled, 4128, false, false, false},
      {Coding::Compress, Caller::Sync, 4097, OutputSource::NodeBuffer, 4129, true, true, false},
      {Coding::Compress, Caller::Sync, 16384, OutputSource::NodeBuffer, 16464, true, true, false},
      {Coding::Compress, Caller::Sync, 16385, OutputSource::NodeBuffer, 16465, true, false, false},
      {Coding::Compress, Caller::Sync, 64 << 20, OutputSource::NodeBuffer,
       lz4::compressBound(64 << 20), true, false, false},
      {Coding::Compress, Caller::Async, 4096, OutputSource::OwnedBlock, 4128, false, false, false},
      {Coding::Compress, Caller::Async, 64 << 20, OutputSource::OwnedBlock,
       lz4::compressBound(64 << 20), false, false, false},
      {Coding::Decompress, Caller::Sync, 4096, OutputSource::Pooled, 4096, false, false, false},
      {Coding::Decompress, Caller::Sync, 4128, OutputSource::Pooled, 4128, false, false, false},
      {Coding::Decompress, Caller::Sync, 4129, OutputSource::NodeBuffer, 4129, false, false, false},
      {Coding::Decompress, Caller::Sync, (8 << 20) - 1, OutputSource::NodeBuffer, (8 << 20) - 1,
       false, false, false},
      {Coding::Decompress, Caller::Sync, 8 << 20, OutputSource::NodeBuffer, 8 << 20, false, false,
       true},
      {Coding::Decompress, Caller::Async, 4096, OutputSource::OwnedBlock, 4096, false, false,
       false},
      {Coding::Decompress, Caller::Async, 8 << 20, OutputSource::OwnedBlock, 8 << 20, false, false,
       true},
  };
  for (const Case& c : cases) {
    const lz4::OutputPlan plan = lz4::planOutput(c.coding, c.caller, c.length);
    const std::string what =
        std::string(c.coding == Coding::Compress ? "compress " : "decompress ") +
        (c.caller == Caller::Sync ? "sync " : "async ") + std::to_string(c.length);
    EXPECT_EQ(plan.source, c.source) << what;
    EXPECT_EQ(plan.capacity, c.capacity) << what;
    EXPECT_EQ(plan.scratch, c.scratch) << what;
    EXPECT_EQ(plan.onStack, c.onStack) << what;
    EXPECT_EQ(plan.prefault, c.prefault) << what;
  }
}

}  // namespace
}  // namespace tarvik
