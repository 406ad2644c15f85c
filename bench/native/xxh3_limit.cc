// The limit for the digest benchmarks: XXH3-128 in a plain C++ loop over one buffer, with no
// JavaScript in between, through every kernel variant this processor can run; the fastest one
// is the limit, whichever the add-on would choose.
//   xxh3_limit <bytes> <seconds> <rounds> [<offset>]
// prints {"kernel":"avx512","bytes":N,"secondsPerOp":S,"kernels":{"avx512":S,...}} with the
// best round's time per digest of each variant and of the fastest.
//
// What makes it the best a program can do here, and steady from run to run: the thread stays on
// the processor it started on; the buffer is written before timing and locked in memory where
// the process may do so; each variant runs for a warm-up slice first (clock and caches settle),
// then `rounds` timed slices of `seconds` each, and only the best slice counts. The buffer is
// memory as tarvik's input is, from the C library with 4 KiB pages, starting `offset` bytes
// (default 0) into a 64-byte line, as the benchmark's own buffer does: where the input starts
// changes the wide kernels' speed by up to a third, and at 64 MiB huge pages would add 5-10%
// that no hash function gets from a Buffer it is handed.
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hash/xxh3.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Up to 240 bytes XXH3 runs the same scalar code in every variant, inlined here as the add-on
// inlines it; beyond that, the variant's own kernel.
inline XXH128_hash_t digest(const tarvik::xxh::Kernels& k, const uint8_t* data, size_t n) {
  return n <= XXH3_MIDSIZE_MAX ? XXH3_128bits(data, n) : k.hash(data, n);
}

// Seconds per digest over `seconds` of calls, batched so that clock reads do not count.
double slice(const tarvik::xxh::Kernels& k, const uint8_t* data, size_t n, double seconds,
             uint64_t* sink) {
  uint64_t calls = 0;
  double start = now();
  double end = start;
  do {
    for (int i = 0; i < 64; i++) {
      XXH128_hash_t h = digest(k, data, n);
      *sink += h.low64;
      asm volatile("" : : "r"(sink) : "memory");
    }
    calls += 64;
    end = now();
  } while (end - start < seconds);
  return (end - start) / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: xxh3_limit <bytes> <seconds> <rounds> [<offset>]\n");
    return 2;
  }
  size_t bytes = strtoull(argv[1], nullptr, 10);
  double seconds = strtod(argv[2], nullptr);
  int rounds = atoi(argv[3]);
  size_t offset = argc == 5 ? strtoull(argv[4], nullptr, 10) % 64 : 0;
  if (rounds < 1) rounds = 1;

  cpu_set_t here;
  CPU_ZERO(&here);
  int cpu = sched_getcpu();
  if (cpu >= 0) {
    CPU_SET(cpu, &here);
    sched_setaffinity(0, sizeof here, &here);  // best effort
  }

  size_t size = (offset + bytes + 63) / 64 * 64;
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(64, size == 0 ? 64 : size));
  if (block == nullptr) {
    fprintf(stderr, "xxh3_limit: out of memory\n");
    return 1;
  }
  uint8_t* data = block + offset;
  // The same fill as the JavaScript side; the content does not change XXH3's speed.
  for (size_t i = 0; i < bytes; i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  mlock(block, size);  // best effort

  uint64_t sink = 0;
  const tarvik::xxh::Kernels* best = nullptr;
  double bestTime = 1e300;
  std::string perKernel;
  for (const tarvik::xxh::Kernels* k : tarvik::xxh::allKernels) {
    if (!tarvik::xxh::supported(*k)) continue;
    slice(*k, data, bytes, seconds < 0.05 ? seconds : 0.05, &sink);  // warm-up
    double t = 1e300;
    for (int r = 0; r < rounds; r++) {
      double s = slice(*k, data, bytes, seconds, &sink);
      if (s < t) t = s;
    }
    char item[64];
    snprintf(item, sizeof item, "%s\"%s\":%.12g", perKernel.empty() ? "" : ",", k->name, t);
    perKernel += item;
    if (t < bestTime) {
      bestTime = t;
      best = k;
    }
    // Short inputs never reach a kernel: one variant says it all.
    if (bytes <= XXH3_MIDSIZE_MAX) break;
  }
  printf(
      "{\"kernel\":\"%s\",\"bytes\":%zu,\"offset\":%zu,\"secondsPerOp\":%.12g,"
      "\"kernels\":{%s},\"sink\":%u}\n",
      bytes <= XXH3_MIDSIZE_MAX ? "scalar" : best->name, bytes, offset, bestTime, perKernel.c_str(),
      static_cast<unsigned>(sink & 0xff));
  std::free(block);
  return 0;
}
