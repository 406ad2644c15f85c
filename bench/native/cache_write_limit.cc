// The native limit for writing a new cache: what cacheWriteNew must do at the least, as a
// plain C++ loop with no JavaScript, no promise and no pool in the way. N threads claim
// batches of 64 relative paths from a shared index and, under the root directory's
// descriptor, open, fstat, read and XXH3-128 each file; then one file of the image's size is
// written and cut to that size.
//
//   cache_write_limit --root DIR --list FILE --out FILE --size BYTES [--threads N] [--rounds R]
//       FILE holds NUL-terminated paths relative to DIR. N defaults to one thread per online
//       processor: the limit is the most a machine can give, not the add-on's own job count.
//
// Prints one JSON line: {"seconds": best seconds per run, "threads": N}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hash/xxh3.h"

namespace {

constexpr size_t kChunk = 131072;
constexpr size_t kBatch = 64;

void hashAt(int dirFd, const char* rel, uint8_t* buffer, uint8_t* entry) {
  int fd = ::openat(dirFd, rel, O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) return;
  struct stat st;
  XXH128_hash_t h{0, 0};
  if (::fstat(fd, &st) == 0) {
    size_t n = 0;
    for (;;) {
      ssize_t got = ::read(fd, buffer + n, kChunk - n);
      if (got <= 0) break;
      n += static_cast<size_t>(got);
      if (n == kChunk) break;
    }
    if (n < kChunk) {
      h = tarvik::xxh::hash128(buffer, n);
    } else {
      alignas(64) XXH3_state_t state;
      tarvik::xxh::reset(&state);
      tarvik::xxh::update(&state, buffer, n);
      ssize_t got;
      while ((got = ::read(fd, buffer, kChunk)) > 0) {
        tarvik::xxh::update(&state, buffer, static_cast<size_t>(got));
      }
      h = tarvik::xxh::digest(&state);
    }
    uint64_t fields[4] = {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_mtime),
                          static_cast<uint64_t>(st.st_ctime), static_cast<uint64_t>(st.st_size)};
    std::memcpy(entry, fields, sizeof fields);
  }
  std::memcpy(entry + 32, &h, sizeof h);
  ::close(fd);
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = nullptr;
  const char* listFile = nullptr;
  const char* out = nullptr;
  size_t size = 0;
  int threads = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--root")) root = argv[i + 1];
    if (!strcmp(argv[i], "--list")) listFile = argv[i + 1];
    if (!strcmp(argv[i], "--out")) out = argv[i + 1];
    if (!strcmp(argv[i], "--size")) size = strtoull(argv[i + 1], nullptr, 10);
    if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  if (root == nullptr || listFile == nullptr || out == nullptr) {
    fprintf(stderr, "usage: cache_write_limit --root DIR --list FILE --out FILE --size BYTES\n");
    return 2;
  }
  if (threads < 1) threads = 1;
  if (rounds < 1) rounds = 1;

  std::string list;
  {
    FILE* f = fopen(listFile, "rb");
    if (f == nullptr) {
      perror(listFile);
      return 1;
    }
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) list.append(buf, got);
    fclose(f);
  }
  std::vector<const char*> paths;
  for (size_t p = 0; p < list.size();) {
    size_t nul = list.find('\0', p);
    if (nul == std::string::npos) break;
    paths.push_back(list.data() + p);
    p = nul + 1;
  }
  std::vector<uint8_t> entries(paths.size() * 48);
  std::vector<uint8_t> image(size, 0x5a);

  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now();
    int dirFd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::vector<uint8_t> buffer(kChunk);
        for (;;) {
          size_t start = next.fetch_add(kBatch);
          if (start >= paths.size()) break;
          size_t end = start + kBatch < paths.size() ? start + kBatch : paths.size();
          for (size_t i = start; i < end; ++i)
            hashAt(dirFd, paths[i], buffer.data(), &entries[48 * i]);
        }
      });
    }
    for (std::thread& t : pool) t.join();
    ::close(dirFd);
    int fd = ::open(out, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(size) ||
        ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      perror(out);
      return 1;
    }
    ::close(fd);
    double t = now() - t0;
    if (t < best) best = t;
  }
  printf("{\"seconds\":%.9f,\"threads\":%d}\n", best, threads);
  return 0;
}
