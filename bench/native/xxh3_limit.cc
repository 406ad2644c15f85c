// The limit for the digest benchmarks: XXH3-128 in a plain C++ loop over one buffer, through
// the same runtime-chosen kernels the add-on uses, with no JavaScript in between.
//   xxh3_limit <bytes> <seconds> <rounds>
// prints {"kernel":"avx2","bytes":N,"secondsPerOp":S} with the best round's time per digest.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hash/digest.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: xxh3_limit <bytes> <seconds> <rounds>\n");
    return 2;
  }
  size_t bytes = strtoull(argv[1], nullptr, 10);
  double seconds = strtod(argv[2], nullptr);
  int rounds = atoi(argv[3]);
  // The same fill as the JavaScript side; the content does not change XXH3's speed, but the
  // pages must be touched before timing.
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

  uint8_t out[16];
  uint8_t sink = 0;
  for (int i = 0; i < 3; i++) tarvik::hash::digestTo(data.data(), bytes, out);
  double best = 1e300;
  for (int r = 0; r < rounds; r++) {
    uint64_t calls = 0;
    double start = now();
    double end = start;
    do {
      // Batches keep clock reads out of the figure for tiny inputs.
      for (int k = 0; k < 64; k++) {
        tarvik::hash::digestTo(data.data(), bytes, out);
        sink = static_cast<uint8_t>(sink + out[0]);
        asm volatile("" : : "r"(out) : "memory");
      }
      calls += 64;
      end = now();
    } while (end - start < seconds);
    double perOp = (end - start) / static_cast<double>(calls);
    if (perOp < best) best = perOp;
  }
  printf("{\"kernel\":\"%s\",\"bytes\":%zu,\"secondsPerOp\":%.12g,\"sink\":%u}\n",
         tarvik::xxh::active->name, bytes, best, sink);
  return 0;
}
