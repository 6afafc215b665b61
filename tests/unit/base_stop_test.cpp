#include "base/stop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/base-stop-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string touch(const std::string& name) {
    const std::string path = (dir_ / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    ::close(fd);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(StopTest, RemovesRegisteredFilesAndLeavesReleasedOnes) {
  base::StopRegistry registry;
  const std::string kept = touch("kept");
  const std::string removed = touch("removed");
  auto keep = registry.removeOnStop(kept);
  auto remove = registry.removeOnStop(removed);
  auto missing = registry.removeOnStop((dir_ / "never-made").string());
  ASSERT_TRUE(keep && remove && missing);
  *keep = {};  // released before the stop

  EXPECT_EQ(registry.stop(Clock::now() + 5s), 0U);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(removed));
}

TEST_F(StopTest, RefusesRegistrationsAndGuardedStepsOnceStopping) {
  base::StopRegistry registry;
  bool ran = false;
  ASSERT_TRUE(registry.beforeStop([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(registry.stopping());

  EXPECT_EQ(registry.stop(Clock::now() + 5s), 0U);
  EXPECT_TRUE(registry.stopping());
  ran = false;
  const Status step = registry.beforeStop([&] { ran = true; });
  ASSERT_FALSE(step);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(base::isStopped(step.error()));
  EXPECT_EQ(step.error().type(), "Stopped");
  const auto late = registry.add([] {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::isStopped(late.error()));
  EXPECT_FALSE(base::isStopped(base::makeError("Stopped", "the process is stopping")));
  EXPECT_EQ(registry.stop(Clock::now() + 5s), 0U);  // a second stop does nothing
}

// The stop starts every action at once and returns at its deadline even when
// one of them is slow; a handle let go meanwhile waits until its own action
// has finished, so what the action uses is never freed under it.
TEST_F(StopTest, RunsActionsSideBySideWithinTheDeadline) {
  base::StopRegistry registry;
  std::promise<void> release_slow;
  std::shared_future<void> slow_may_end = release_slow.get_future().share();
  std::atomic<bool> slow_done = false;
  std::atomic<int> quick_runs = 0;
  auto slow = registry.add([&] {
    slow_may_end.wait();
    slow_done = true;
  });
  auto quick1 = registry.add([&] { ++quick_runs; });
  auto quick2 = registry.add([&] { ++quick_runs; });
  ASSERT_TRUE(slow && quick1 && quick2);

  const auto began = Clock::now();
  EXPECT_EQ(registry.stop(began + 200ms), 1U);  // the slow one is still running
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(quick_runs, 2);

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release_slow.set_value();
  });
  *slow = {};  // waits for the slow action
  EXPECT_TRUE(slow_done);
  releaser.join();
}

TEST_F(StopTest, StopWithNothingRegisteredReturnsAtOnce) {
  base::StopRegistry registry;
  const auto began = Clock::now();
  EXPECT_EQ(registry.stop(began + 10s), 0U);
  EXPECT_LT(Clock::now() - began, 1s);
}

// A guarded step that makes a file and registers its removal holds the stop
// off until it is done, so the file cannot escape the stop.
TEST_F(StopTest, StopWaitsForAGuardedStepInFlight) {
  base::StopRegistry registry;
  const std::string path = (dir_ / "made-in-step").string();
  std::promise<void> inside;
  base::StopRegistry::Handle removal;
  std::thread maker([&] {
    const Status step = registry.beforeStop([&] {
      inside.set_value();
      std::this_thread::sleep_for(100ms);  // the stop is asked for meanwhile
      touch("made-in-step");
      if (auto handle = registry.removeOnStop(path)) removal = std::move(*handle);
    });
    EXPECT_TRUE(step);
  });
  inside.get_future().wait();
  EXPECT_EQ(registry.stop(Clock::now() + 5s), 0U);
  maker.join();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
