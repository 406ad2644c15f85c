// Ownership of memory from malloc, posix_memalign or aligned_alloc: one deleter for all of it.
#pragma once

#include <cstdlib>
#include <memory>

namespace tarvik {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// T may be an array type (unique_ptr<T[]> hands the deleter the first element's address).
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace tarvik
