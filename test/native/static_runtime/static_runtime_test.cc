// The shipped add-on links libgcc's unwinder statically and answers its _dl_find_object calls
// itself (src/node/static_runtime.c). This binary is linked the same way: an exception that
// unwinds through several frames of it is caught only if the answer finds the unwind tables.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

[[gnu::noinline]] int throwAt(int depth) {
  if (depth == 0) throw std::runtime_error("unwound");
  return throwAt(depth - 1) + 1;
}

TEST(StaticRuntime, ExceptionUnwindsThroughWrappedFindObject) {
  std::string caught;
  try {
    throwAt(8);
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "unwound");
}

}  // namespace
