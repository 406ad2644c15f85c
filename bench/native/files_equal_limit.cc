// The floor for comparing two files: one thread, 64 KiB reads from each (the size that stays
// in L2; 1 MiB chunks measured slower), memcmp, no Node.
// Usage: files_equal_limit A B [runs]; prints the best seconds per comparison and the result.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kChunk = 1 << 16;

// 64-byte aligned like the add-on's buffers: a read into a buffer that starts 1 to 31 bytes
// into a page copies several times slower on some processors (see files_limit.cc).
struct alignas(64) Chunk {
  unsigned char bytes[kChunk];
};

bool readFull(int fd, unsigned char* buffer, size_t want, size_t* got) {
  size_t n = 0;
  while (n < want) {
    ssize_t r = read(fd, buffer + n, want - n);
    if (r < 0) return false;
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  *got = n;
  return true;
}

bool compare(const char* a, const char* b, unsigned char* bufA, unsigned char* bufB) {
  int fa = open(a, O_RDONLY | O_CLOEXEC);
  int fb = open(b, O_RDONLY | O_CLOEXEC);
  bool equal = fa >= 0 && fb >= 0;
  while (equal) {
    size_t na = 0, nb = 0;
    if (!readFull(fa, bufA, kChunk, &na) || !readFull(fb, bufB, kChunk, &nb) || na != nb ||
        std::memcmp(bufA, bufB, na) != 0) {
      equal = false;
      break;
    }
    if (na == 0) break;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return equal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s A B [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  auto bufA = std::make_unique<Chunk>();
  auto bufB = std::make_unique<Chunk>();
  double best = 1e30;
  bool equal = false;
  for (int i = 0; i < (runs < 1 ? 1 : runs); i++) {
    auto start = std::chrono::steady_clock::now();
    equal = compare(argv[1], argv[2], bufA->bytes, bufB->bytes);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  std::printf("%.9f %s\n", best, equal ? "equal" : "different");
  return 0;
}
