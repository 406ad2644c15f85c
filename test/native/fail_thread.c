/* Test helper, preloaded into a child Node process: pthread_create fails with EAGAIN, as under
 * a pids cgroup limit or RLIMIT_NPROC, for every thread asked for with the stack size named by
 * TARVIK_FAIL_THREAD_STACK (the add-on's pool threads), so a test can run the add-on with no
 * pool thread while Node's own threads start as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static CreateFn real;
  if (real == NULL) real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
  const char* text = getenv("TARVIK_FAIL_THREAD_STACK");
  size_t refused = text != NULL ? (size_t)strtoull(text, NULL, 10) : 0;
  size_t stack = 0;
  if (refused != 0 && attr != NULL && pthread_attr_getstacksize(attr, &stack) == 0 &&
      stack == refused) {
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
