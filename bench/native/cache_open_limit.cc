// The native limit for opening an unchanged cache: read the cache file whole, then fstatat
// every listed file under an open root directory on a team of threads, each through a
// directory descriptor of its own. No lock, no
// decompression, no comparison, no JavaScript: what an open cannot do without.
//
//   cache_open_limit --root DIR --list FILE --cache FILE [--threads 4] [--rounds R]
//       FILE (--list) holds the NUL-terminated relative paths.
//
// Prints one JSON line: {"seconds": best seconds per open, "median": median seconds,
// "rounds": [seconds of each round], "threads": N, "files": n}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "path_list.h"

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The cache file read as the reader reads it: fstat, then positioned reads of 512 KiB.
size_t readCache(const char* path, std::vector<uint8_t>& buffer) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  fstat(fd, &st);
  size_t size = static_cast<size_t>(st.st_size);
  if (buffer.size() < size) buffer.resize(size);
  size_t at = 0;
  while (at < size) {
    size_t piece = size - at < 524288 ? size - at : 524288;
    ssize_t n = ::pread(fd, buffer.data() + at, piece, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return at;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = nullptr;
  const char* listFile = nullptr;
  const char* cacheFile = nullptr;
  int threads = 4;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--root")) root = argv[i + 1];
    if (!strcmp(argv[i], "--list")) listFile = argv[i + 1];
    if (!strcmp(argv[i], "--cache")) cacheFile = argv[i + 1];
    if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  if (root == nullptr || listFile == nullptr || cacheFile == nullptr) {
    fprintf(stderr, "usage: cache_open_limit --root DIR --list FILE --cache FILE [--threads N]\n");
    return 2;
  }
  if (threads < 1) threads = 1;
  if (rounds < 1) rounds = 1;
  PathList list;
  if (!list.read(listFile)) return 1;
  const std::vector<const char*>& paths = list.paths;
  const size_t n = paths.size();
  int rootFd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    perror(root);
    return 1;
  }

  // Chunks of 64 entries from a shared cursor, as the open's jobs claim them.
  constexpr size_t kChunk = 64;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failures{0};
  std::barrier sync(threads + 1);
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) {
    team.emplace_back([&] {
      // A directory file of each thread's own: one shared by all makes every fstatat bump the
      // same reference count.
      int dirFd = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd < 0) dirFd = ::dup(rootFd);
      for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();
        for (;;) {
          size_t start = next.fetch_add(kChunk);
          if (start >= n) break;
          size_t end = start + kChunk < n ? start + kChunk : n;
          for (size_t i = start; i < end; ++i) {
            struct stat st;
            if (fstatat(dirFd, paths[i], &st, 0) != 0) failures.fetch_add(1);
          }
        }
        sync.arrive_and_wait();
      }
      ::close(dirFd);
    });
  }
  std::vector<uint8_t> buffer;
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now();
    readCache(cacheFile, buffer);
    next.store(0);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    times.push_back(now() - t0);
  }
  for (auto& th : team) th.join();
  ::close(rootFd);
  if (failures.load() != 0)
    fprintf(stderr, "cache_open_limit: %zu stats failed\n", failures.load());
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  printf("{\"seconds\":%.9f,\"median\":%.9f,\"rounds\":[", sorted.front(),
         sorted[sorted.size() / 2]);
  for (size_t r = 0; r < times.size(); ++r) printf("%s%.9f", r ? "," : "", times[r]);
  printf("],\"threads\":%d,\"files\":%zu}\n", threads, n);
  return 0;
}
