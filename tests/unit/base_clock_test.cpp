/*
 * Draws jitter from one base::World on four threads at once and checks the range and the spread of
 * the values.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(BaseWorld, RealJitterIsUniformInTheUnitIntervalAcrossThreads) {
  const base::World world = base::realWorld({});
  std::vector<std::thread> threads;
  std::vector<std::vector<double>> drawn(4);
  for (auto& out : drawn)
    threads.emplace_back([&out, &world] {
      for (int i = 0; i < 1000; ++i) out.push_back(world.jitter());
    });
  for (auto& thread : threads) thread.join();
  std::set<double> distinct;
  for (const auto& out : drawn)
    for (const double value : out) {
      ASSERT_GE(value, 0.0);
      ASSERT_LT(value, 1.0);
      distinct.insert(value);
    }
  // The threads draw 4000 values in all; four threads repeating one sequence would leave only
  // about 1000 distinct.
  EXPECT_GT(distinct.size(), 3990U);
}

}  // namespace
