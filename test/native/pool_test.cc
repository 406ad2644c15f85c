#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvik {
namespace {

struct CountingJob final : PoolJob {
  std::atomic<int>* counter = nullptr;
  void run() override { counter->fetch_add(1, std::memory_order_relaxed); }
};

TEST(PoolParse, IdleTimeoutText) {
  struct Case {
    const char* text;
    uint32_t ms;
  } cases[] = {{nullptr, 15000},     {"", 15000},        {"0", 15000},
               {"-5", 15000},        {"abc", 15000},     {"100", 100},
               {"3600000", 3600000}, {"3600001", 15000}, {"250ms", 250},
               {"  +42", 42},        {"1", 1},           {"99999999999999999999", 15000}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseIdleTimeoutMs(c.text), c.ms) << (c.text ? c.text : "(unset)");
  }
}

TEST(Pool, StopRunsEveryQueuedJob) {
  std::atomic<int> counter{0};
  std::vector<CountingJob> jobs(1000);
  {
    WorkerPool pool;
    for (auto& j : jobs) {
      j.counter = &counter;
      pool.queueOne(&j);
    }
    pool.stop();
    EXPECT_EQ(counter.load(), 1000);
  }
}

}  // namespace
}  // namespace tarvik
