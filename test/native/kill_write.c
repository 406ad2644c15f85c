/* Test helper, preloaded into a child Node process: the process dies by SIGKILL once its
 * positioned writes and truncations have used up a budget, named by TARVIK_KILL_BUDGET. A
 * write of b bytes uses b, a truncation uses 1. The write that crosses the budget is cut where
 * the kernel may cut one that a signal interrupts (at a page boundary of the file, never
 * inside a page) and the process is killed right after, as if the signal had come then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long long budget = -1;
static long long used;

static void configure(void) {
  static int done;
  if (done) return;
  const char* text = getenv("TARVIK_KILL_BUDGET");
  budget = text != NULL ? atoll(text) : -1;
  done = 1;
}

/* How much of a write of `length` bytes at `offset` lands before the kill. */
static size_t allowed(off_t offset, size_t length) {
  long long room = budget - used;
  if (room >= (long long)length) return length;
  size_t done = 0;
  size_t step = 4096 - (size_t)(offset % 4096);
  while (done + step <= (size_t)room && done < length) {
    done += step;
    step = 4096;
  }
  return done < length ? done : length;
}

typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef int (*ftruncate_fn)(int, off_t);

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  static pwritev_fn real;
  if (real == NULL) real = (pwritev_fn)dlsym(RTLD_NEXT, "pwritev");
  configure();
  size_t length = 0;
  for (int i = 0; i < count; i++) length += iov[i].iov_len;
  if (budget < 0 || used + (long long)length <= budget) {
    ssize_t n = real(fd, iov, count, offset);
    if (n > 0) used += n;
    return n;
  }
  size_t keep = allowed(offset, length);
  struct iovec cut[16];
  int pieces = 0;
  for (int i = 0; i < count && i < 16 && keep > 0; i++) {
    cut[pieces] = iov[i];
    if (cut[pieces].iov_len > keep) cut[pieces].iov_len = keep;
    keep -= cut[pieces].iov_len;
    pieces++;
  }
  if (pieces > 0) real(fd, cut, pieces, offset);
  raise(SIGKILL);
  return -1;
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) {
  struct iovec piece = {(void*)data, length};
  return pwritev(fd, &piece, 1, offset);
}

int ftruncate(int fd, off_t length) {
  static ftruncate_fn real;
  if (real == NULL) real = (ftruncate_fn)dlsym(RTLD_NEXT, "ftruncate");
  configure();
  if (budget >= 0 && used + 1 > budget) raise(SIGKILL);
  used += 1;
  return real(fd, length);
}
