// The native limit for the LZ4 block benchmarks: liblz4 on the same data doing the same work
// per call as an allocating export (allocate the output, code, hand it over, which here means
// free it), or as a To form (code into one output made beforehand), without JavaScript in the
// way.
//
//   lz4_limit <corpus file> <piece bytes, 0 = whole file> <seconds per round> <rounds>
//             [huge | prefaulted | reused] [state] [compress | decompress]
//
// Prints one JSON line per operation (both, unless one is named). Fresh outputs come from
// plain malloc, or with "huge" the fastest fresh memory a program gets here: a block on a
// 2 MiB boundary, rounded up to whole huge pages and all advised for transparent huge pages
// (written out here, not taken from the add-on, so that the limit does not follow the add-on's
// choice). With "prefaulted" the same memory is faulted in by a second thread, one huge page
// after another from the second on, while the decoder writes it from the front (compression
// does not know how much of its output it will write, and takes "huge" memory then). With
// "reused" there is no fresh memory: one output, touched before timing, serves every call.
// With "state" the compressor keeps one state for every call (LZ4_compress_fast_extState_
// fastReset), where LZ4_compress_default clears a fresh one on its stack each time.
#define LZ4_STATIC_LINKING_ONLY
#include <lz4.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

enum class Output { Malloc, Huge, Prefaulted, Reused };
Output mode = Output::Malloc;
char* reused = nullptr;
constexpr size_t kHugePage = size_t{2} << 20;

char* allocate(size_t n) {
  if (mode == Output::Reused) return reused;
  if (mode == Output::Malloc || n < kHugePage) return static_cast<char*>(std::malloc(n));
  const size_t whole = (n + kHugePage - 1) & ~(kHugePage - 1);
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, whole) != 0) return nullptr;
  madvise(p, whole, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}
void release(char* p) {
  if (mode != Output::Reused) std::free(p);
}

// Best time per call over `rounds` rounds of about `seconds` each, after a short warm-up.
template <class Fn>
double timePerCall(Fn fn, double seconds, int rounds) {
  for (int i = 0; i < 3; ++i) fn();
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    long calls = 0;
    double start = now(), end;
    do {
      fn();
      ++calls;
      end = now();
    } while (end - start < seconds);
    best = std::min(best, (end - start) / calls);
  }
  return best;
}

struct Piece {
  const char* data;
  int size;
  std::vector<char> block;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: lz4_limit <corpus> <piece bytes> <seconds> <rounds> [huge | reused] "
                 "[compress | decompress]\n");
    return 2;
  }
  FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> corpus;
  char chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
    corpus.insert(corpus.end(), chunk, chunk + n);
  }
  std::fclose(f);
  size_t pieceSize = std::strtoull(argv[2], nullptr, 10);
  double seconds = std::atof(argv[3]);
  int rounds = std::atoi(argv[4]);
  bool doCompress = true, doDecompress = true, keptState = false;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "state") == 0) keptState = true;
    if (std::strcmp(argv[i], "huge") == 0) mode = Output::Huge;
    if (std::strcmp(argv[i], "prefaulted") == 0) mode = Output::Prefaulted;
    if (std::strcmp(argv[i], "reused") == 0) mode = Output::Reused;
    if (std::strcmp(argv[i], "compress") == 0) doDecompress = false;
    if (std::strcmp(argv[i], "decompress") == 0) doCompress = false;
  }
  if (pieceSize == 0 || pieceSize > corpus.size()) pieceSize = corpus.size();

  std::vector<Piece> pieces;
  size_t compressed = 0;
  for (size_t at = 0; at + pieceSize <= corpus.size(); at += pieceSize) {
    Piece p{corpus.data() + at, static_cast<int>(pieceSize), {}};
    p.block.resize(LZ4_compressBound(p.size));
    p.block.resize(
        LZ4_compress_default(p.data, p.block.data(), p.size, static_cast<int>(p.block.size())));
    compressed += p.block.size();
    pieces.push_back(std::move(p));
  }
  const double ratio = double(pieceSize) * pieces.size() / compressed;
  std::vector<char> reusedOutput;
  if (mode == Output::Reused) {
    reusedOutput.assign(LZ4_compressBound(static_cast<int>(pieceSize)), 1);
    reused = reusedOutput.data();
  }

  size_t next = 0;
  bool ok = true;
  LZ4_stream_t* state = LZ4_createStream();
  auto compressOne = [&] {
    const Piece& p = pieces[next++ % pieces.size()];
    int bound = LZ4_compressBound(p.size);
    char* out = allocate(bound);
    int n = keptState ? LZ4_compress_fast_extState_fastReset(state, p.data, out, p.size, bound, 1)
                      : LZ4_compress_default(p.data, out, p.size, bound);
    ok &= n > 0;
    if (mode == Output::Reused) return;
    char* shrunk = static_cast<char*>(std::realloc(out, n));
    std::free(shrunk != nullptr ? shrunk : out);
  };
  auto decompressOne = [&] {
    const Piece& p = pieces[next++ % pieces.size()];
    char* out = allocate(p.size);
    std::atomic<bool> done{false};
    std::thread helper;
    if (mode == Output::Prefaulted && static_cast<size_t>(p.size) > kHugePage) {
      helper = std::thread([&] {
        for (size_t at = kHugePage; at < static_cast<size_t>(p.size) && !done; at += kHugePage) {
          madvise(out + at, std::min(kHugePage, p.size - at), MADV_POPULATE_WRITE);
        }
      });
    }
    ok &= LZ4_decompress_safe(p.block.data(), out, static_cast<int>(p.block.size()), p.size) ==
          p.size;
    done = true;
    if (helper.joinable()) helper.join();
    release(out);
  };
  double compress = doCompress ? timePerCall(compressOne, seconds, rounds) : 0;
  double decompress = doDecompress ? timePerCall(decompressOne, seconds, rounds) : 0;
  LZ4_freeStream(state);
  if (!ok) {
    std::fprintf(stderr, "lz4_limit: codec failure\n");
    return 1;
  }
  for (auto [op, perCall] :
       {std::pair{"compress", compress}, std::pair{"decompress", decompress}}) {
    if (perCall == 0) continue;
    std::printf("{\"op\":\"%s\",\"secondsPerCall\":%.9g,\"bytesPerCall\":%zu,\"ratio\":%.4f}\n", op,
                perCall, pieceSize, ratio);
  }
  return 0;
}
