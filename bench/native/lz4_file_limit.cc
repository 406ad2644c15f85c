// The floor for reading a file and compressing it into one LZ4 block: a plain C loop of open,
// fstat, read into one buffer and LZ4_compress_default, with no JavaScript and no thread hop.
// Memory comes from the allocator the add-on uses, so only the JavaScript side differs.
//   lz4_file_limit FILE SECONDS [ROUNDS]   prints the best seconds per operation (5 rounds)
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lz4/lz4.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lz4_file_limit FILE SECONDS [ROUNDS]\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  auto once = [&]() -> bool {
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return close(fd), false;
    size_t size = static_cast<size_t>(st.st_size);
    char* in = static_cast<char*>(tarvik::lz4::allocateOutput(size));
    size_t done = 0;
    while (done < size) {
      ssize_t n = read(fd, in + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    int bound = LZ4_compressBound(static_cast<int>(size));
    char* out = static_cast<char*>(tarvik::lz4::allocateOutput(bound));
    int n = LZ4_compress_default(in, out, static_cast<int>(size), bound);
    tarvik::lz4::freeOutput(in, size);
    tarvik::lz4::freeOutput(out, static_cast<size_t>(bound));
    return done == size && n > 0;
  };
  using clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int round = 0; round < (rounds < 1 ? 1 : rounds); round++) {
    int calls = 0;
    auto start = clock::now();
    double elapsed = 0;
    do {
      if (!once()) {
        std::fprintf(stderr, "lz4_file_limit: cannot read %s\n", argv[1]);
        return 1;
      }
      calls++;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    if (elapsed / calls < best) best = elapsed / calls;
  }
  std::printf("%.9f\n", best);
  return 0;
}
