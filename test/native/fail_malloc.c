/* Test helper, preloaded into a child Node process: malloc fails with ENOMEM for exactly one
 * request size, named by TARVIK_FAIL_MALLOC_SIZE, so a test can reach the out-of-memory path
 * of one particular allocation. Everything else goes to glibc's allocator. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static size_t failSize;
static int configured;

void* malloc(size_t size) {
  if (!configured) {
    const char* text = getenv("TARVIK_FAIL_MALLOC_SIZE");
    failSize = text != NULL ? (size_t)strtoull(text, NULL, 10) : 0;
    configured = 1;
  }
  if (failSize != 0 && size == failSize) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
