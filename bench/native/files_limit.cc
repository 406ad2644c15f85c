// The native limit for hashing files: a plain C++ loop of open/read/XXH3/close, with no
// JavaScript, no promise and no pool in the way.
//
//   files_limit --list FILE [--threads N] [--rounds R]
//       FILE holds NUL-terminated paths. N threads (default: one per online processor, the
//       most a machine can give) claim batches of files from a shared index: 32 at a time, or
//       fewer when the list is short, so that every thread has at least four batches to take
//       (100 large files in batches of 32 would keep all but four threads idle). The result is
//       XXH3-128 over the per-file digests, as the add-on computes it.
//   files_limit --file PATH [--rounds R]
//       One file read in 128 KiB chunks into a streaming XXH3-128 state.
//
// Both modes read into a 64-byte-aligned buffer, as the add-on's pool threads do (theirs is on
// their stack). Where the buffer lies matters more than anything else here: on AMD Zen the
// kernel's copy out of the page cache (rep movsb) runs at a fifth of its speed when the
// destination starts 1 to 31 bytes into a page, which is where a malloc'ed 128 KiB block
// begins (its own mmap, after a 16-byte header). A limit reading into such a buffer measured
// 2.6 GB/s beside the add-on's 11 GB/s.
//
// Prints one JSON line: {"seconds": best seconds per run, "threads": N, "digest": "..."}.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hash/hash.h"
#include "hash/xxh3.h"
#include "path_list.h"

namespace {

constexpr size_t kChunk = 131072;

struct alignas(64) Chunk {
  uint8_t bytes[kChunk];
};

XXH128_hash_t hashPath(const char* path, uint8_t* buffer) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) return {0, 0};
  size_t n = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer + n, kChunk - n);
    if (got <= 0) break;
    n += static_cast<size_t>(got);
    if (n == kChunk) break;
  }
  XXH128_hash_t h;
  if (n < kChunk) {
    h = tarvik::xxh::hash128(buffer, n);
  } else {
    // The same read-ahead advice the add-on gives a file longer than one chunk.
    posix_fadvise(fd, static_cast<off_t>(kChunk), 0, POSIX_FADV_SEQUENTIAL);
    alignas(64) XXH3_state_t state;
    tarvik::xxh::reset(&state);
    tarvik::xxh::update(&state, buffer, n);
    ssize_t got;
    while ((got = ::read(fd, buffer, kChunk)) > 0) {
      tarvik::xxh::update(&state, buffer, static_cast<size_t>(got));
    }
    h = tarvik::xxh::digest(&state);
  }
  ::close(fd);
  return h;
}

std::string hex(XXH128_hash_t h) {
  uint8_t d[16];
  tarvik::xxh::storeDigest128(h, d);
  char s[33];
  for (int i = 0; i < 16; ++i) snprintf(s + 2 * i, 3, "%02x", d[i]);
  return s;
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* listFile = nullptr;
  const char* bigFile = nullptr;
  int threads = 0;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--list")) listFile = argv[i + 1];
    if (!strcmp(argv[i], "--file")) bigFile = argv[i + 1];
    if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  if (rounds < 1) rounds = 1;

  if (bigFile != nullptr) {
    auto buffer = std::make_unique<Chunk>();
    double best = 1e30;
    XXH128_hash_t h{0, 0};
    for (int r = 0; r < rounds; ++r) {
      double t0 = now();
      h = hashPath(bigFile, buffer->bytes);
      double t = now() - t0;
      if (t < best) best = t;
    }
    printf("{\"seconds\":%.9f,\"threads\":1,\"digest\":\"%s\"}\n", best, hex(h).c_str());
    return 0;
  }
  if (listFile == nullptr) {
    fprintf(stderr, "usage: files_limit --list FILE [--threads N] [--rounds R] | --file PATH\n");
    return 2;
  }

  PathList list;
  if (!list.read(listFile)) return 1;
  const std::vector<const char*>& paths = list.paths;
  size_t n = paths.size();
  if (threads <= 0) threads = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const size_t kBatch = std::clamp<size_t>(n / (4 * static_cast<size_t>(threads)), 1, 32);
  std::vector<uint8_t> digests(n * 16);

  // One team for every round, each thread with its chunk buffer on its own stack, as the
  // add-on's pool threads have theirs; rounds are separated by a barrier.
  std::atomic<size_t> next{0};
  std::barrier sync(threads + 1);
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) {
    team.emplace_back([&] {
      Chunk buffer;
      for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();  // round starts
        for (;;) {
          size_t start = next.fetch_add(kBatch);
          if (start >= n) break;
          size_t end = start + kBatch < n ? start + kBatch : n;
          for (size_t i = start; i < end; ++i) {
            tarvik::xxh::storeDigest128(hashPath(paths[i], buffer.bytes), &digests[i * 16]);
          }
        }
        sync.arrive_and_wait();  // round done
      }
    });
  }
  double best = 1e30;
  XXH128_hash_t total{0, 0};
  for (int r = 0; r < rounds; ++r) {
    next.store(0);
    double t0 = now();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    total = tarvik::xxh::hash128(digests.data(), digests.size());
    double t = now() - t0;
    if (t < best) best = t;
  }
  for (auto& th : team) th.join();
  printf("{\"seconds\":%.9f,\"threads\":%d,\"batch\":%zu,\"digest\":\"%s\"}\n", best, threads,
         kBatch, hex(total).c_str());
  return 0;
}
