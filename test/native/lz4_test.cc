#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lz4/lz4.h"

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

    lz4::Block block;
    ASSERT_EQ(lz4::compressToNew(in.data(), in.size(), block), lz4::Status::Ok);
    EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + block.size), want) << c.length;

    lz4::Block back;
    ASSERT_EQ(lz4::decompressToNew(block.data, block.size, in.size(), back), lz4::Status::Ok);
    EXPECT_EQ(std::memcmp(back.data, in.data(), in.size()), 0) << c.length;
    lz4::Block wrong;
    EXPECT_EQ(lz4::decompressToNew(block.data, block.size, in.size() + 1, wrong),
              lz4::Status::Failed);
    EXPECT_EQ(wrong.data, nullptr);
    std::free(block.data);
    std::free(back.data);
  }
}

TEST(Lz4Block, NothingToDo) {
  uint8_t byte = 7, out[32];
  lz4::Block block;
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
  lz4::Block block, back;
  ASSERT_EQ(lz4::compressToNew(in.data(), in.size(), block), lz4::Status::Ok);
  ASSERT_EQ(lz4::decompressToNew(block.data, block.size, in.size(), back), lz4::Status::Ok);
  EXPECT_EQ(std::memcmp(back.data, in.data(), in.size()), 0);
  std::free(block.data);
  std::free(back.data);
}

// From 2 MiB on, a fresh output starts on a huge-page boundary and owns whole huge pages; one
// placed in a larger allocation of Node's (hugeStart) has its whole huge pages inside it.
TEST(Lz4Block, LargeOutputsLieOnWholeHugePages) {
  constexpr uintptr_t kHuge = lz4::kHugePage;
  for (size_t size : {kHuge - 1, kHuge, kHuge + 1, size_t{9} << 20, (size_t{9} << 20) + 4095}) {
    auto* block = static_cast<uint8_t*>(lz4::allocateOutput(size));
    ASSERT_NE(block, nullptr) << size;
    if (size >= lz4::kLargeOutput) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u) << size;
    }
    std::memset(block, 0x5a, size);
    std::free(block);

    // Every position of the allocation within a huge page.
    auto* region = static_cast<uint8_t*>(std::malloc(size + lz4::kHugeSlack + kHuge));
    ASSERT_NE(region, nullptr);
    for (size_t shift : {size_t{0}, size_t{16}, size_t{4096}, size_t{kHuge - 8}}) {
      uint8_t* base = region + shift;
      uint8_t* start = lz4::hugeStart(base, size);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % kHuge, 0u);
      EXPECT_GE(start, base);
      const size_t whole = (size + kHuge - 1) / kHuge * kHuge;
      EXPECT_LE(start + whole, base + size + lz4::kHugeSlack) << size << " at " << shift;
      std::memset(start, 0x5a, size);
    }
    std::free(region);
  }
}

// Only whole pages past the used bytes are given back: the used bytes and the rest of the page
// they end in keep their contents, everything after reads as zero and stays writable.
TEST(Lz4Block, ReleasedTailKeepsTheUsedBytes) {
  const size_t size = size_t{12} << 20;
  auto* block = static_cast<uint8_t*>(lz4::allocateOutput(size));
  ASSERT_NE(block, nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t used : {size_t{1}, page - 1, page, 5 * page + 17, size - 1, size}) {
    std::memset(block, 0xab, size);
    lz4::releaseTail(block, used, size);
    const size_t kept = (used + page - 1) / page * page;
    for (size_t i = 0; i < size; i += 509) {
      ASSERT_EQ(block[i], i < kept ? 0xab : 0) << "byte " << i << " with " << used << " used";
    }
    ASSERT_EQ(block[kept - 1], 0xab) << used;
    if (kept < size) {
      ASSERT_EQ(block[kept], 0) << used;
    }
    block[size - 1] = 1;
  }
  std::free(block);
}

}  // namespace
}  // namespace tarvik
