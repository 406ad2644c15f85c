/* Test helper, preloaded into a child Node process: malloc fails with ENOMEM for exactly one
 * request size, named by TARVIK_FAIL_MALLOC_SIZE, so a test can reach the out-of-memory path
 * of one particular allocation. The add-on maps blocks of 2 MiB and more itself
 * (src/base/memory.cc: the size rounded up to whole 2 MiB pages, and one more for alignment):
 * an anonymous mmap of exactly that length for the named size fails as well. Everything else
 * goes to glibc. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>

extern void* __libc_malloc(size_t size);
extern void* __mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);

static size_t failSize;
static int configured;

static void configure(void) {
  if (!configured) {
    const char* text = getenv("TARVIK_FAIL_MALLOC_SIZE");
    failSize = text != NULL ? (size_t)strtoull(text, NULL, 10) : 0;
    configured = 1;
  }
}

void* malloc(size_t size) {
  configure();
  if (failSize != 0 && size == failSize) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  configure();
  const size_t huge = (size_t)2 << 20;
  if (failSize != 0 && (flags & MAP_ANONYMOUS) != 0 &&
      length == ((failSize + huge - 1) & ~(huge - 1)) + huge) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return __mmap(addr, length, prot, flags, fd, offset);
}
