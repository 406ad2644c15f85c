// The frame compressor's blocks in flight on the pool: however the blocks are shared out
// between the pool's threads and the calling thread (a free pool, a pool whose every thread is
// held up, several frames at once), the frame is the one the calling thread alone makes, and
// liblz4's decoder reads it back. The byte format itself is checked against the lz4 command
// from JavaScript (test/cli-lz4.test.js).
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lz4/frame.h"
#include "pool/pool.h"
#include "pool_test.h"

namespace tarvik {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarvik-frame-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// 4 MiB blocks: 18 MiB is five blocks, more than the blocks in flight, so slots are reused;
// text that shrinks and random stretches that are stored as they are.
std::vector<uint8_t> content(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) {
    bool random = (i / (size_t{3} << 20)) % 2 == 1;
    out[i] = random ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("frame text "[i % 11]);
  }
  return out;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// liblz4's own decoder over the whole frame; empty when it does not decode.
std::vector<uint8_t> decodeWithLiblz4(const std::vector<uint8_t>& frame, size_t expected) {
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return {};
  std::vector<uint8_t> out(expected + 1);
  size_t srcSize = frame.size();
  size_t dstSize = out.size();
  size_t hint = LZ4F_decompress(dctx, out.data(), &dstSize, frame.data(), &srcSize, nullptr);
  LZ4F_freeDecompressionContext(dctx);
  if (hint != 0 || srcSize != frame.size()) return {};
  out.resize(dstSize);
  return out;
}

std::vector<uint8_t> compress(const std::string& in, const std::string& out, WorkerPool* pool) {
  lz4::FrameEnd input{in, -1};
  lz4::FrameEnd output{out, -1};
  lz4::FrameTotals totals;
  lz4::FrameFailure failure;
  EXPECT_TRUE(lz4::compressFrame(input, output, totals, failure, pool))
      << (failure.message ? failure.message : "");
  return readFile(out);
}

TEST(Lz4Frame, BlocksOnThePoolMakeTheFrameTheCallingThreadMakes) {
  TempDir dir;
  const std::vector<uint8_t> bytes = content(18 << 20, 1);
  writeFile(dir.file("in"), bytes);
  const std::vector<uint8_t> alone = compress(dir.file("in"), dir.file("alone.lz4"), nullptr);
  ASSERT_EQ(decodeWithLiblz4(alone, bytes.size()), bytes);

  WorkerPool pool;
  EXPECT_EQ(compress(dir.file("in"), dir.file("pool.lz4"), &pool), alone);

  // Several frames at once on one pool: their jobs interleave in its queue.
  std::vector<std::thread> threads;
  std::vector<std::vector<uint8_t>> frames(6);
  for (size_t i = 0; i < frames.size(); i++) {
    threads.emplace_back([&, i] {
      frames[i] = compress(dir.file("in"), dir.file("many" + std::to_string(i) + ".lz4"), &pool);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& frame : frames) EXPECT_EQ(frame, alone);
}

TEST(Lz4Frame, AFrameDoesNotWaitForAPoolWhoseThreadsAreHeldUp) {
  TempDir dir;
  const std::vector<uint8_t> bytes = content(13 << 20, 2);
  writeFile(dir.file("in"), bytes);
  const std::vector<uint8_t> alone = compress(dir.file("in"), dir.file("alone.lz4"), nullptr);

  WorkerPool pool;
  test::Gate gate;
  std::atomic<int> started{0};
  const int threads = maxPoolThreads();
  std::vector<test::GatedJob> held(static_cast<size_t>(threads));
  for (auto& job : held) {
    job.gate = &gate;
    job.started = &started;
    pool.queueOne(&job);
  }
  ASSERT_TRUE(test::waitFor([&] { return started.load() == threads; }));
  // Every block's job stays queued behind the held threads: the calling thread compresses
  // each block itself, and the jobs, when they run later, find nothing left to do.
  EXPECT_EQ(compress(dir.file("in"), dir.file("held.lz4"), &pool), alone);
  gate.release();
  pool.stop();
}

}  // namespace
}  // namespace tarvik
