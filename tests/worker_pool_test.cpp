#include "estimation/worker_pool.h"

#include <gtest/gtest.h>

#include <vector>

using namespace estimator;

namespace {

// Many rounds give hand-overs many chances to go wrong; the sanitizers,
// which check every hand-over, need fewer.
#ifdef ESTIMATOR_SANITIZE_BUILD
constexpr int rounds = 2000;
#else
constexpr int rounds = 20000;
#endif

TEST(WorkerPool, EveryRoundRunsEachIndexExactlyOnceAndReturnsAfterAllFinished) {
  for (const int threads : {1, 2, 4}) {
    WorkerPool pool(threads);
    ASSERT_EQ(pool.thread_count(), threads);
    std::vector<int> runs(threads, 0);
    long checksum = 0;
    for (int round = 0; round < rounds; ++round) {
      auto task = [&](int index) noexcept { ++runs[index]; };
      pool.run(task);
      // Each worker's increment is visible once run() has returned.
      for (int t = 0; t < threads; ++t) checksum += runs[t] == round + 1 ? 0 : 1;
    }
    EXPECT_EQ(checksum, 0) << threads << " threads";
  }
}

}  // namespace
