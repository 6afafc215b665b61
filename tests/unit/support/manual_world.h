// A base::World whose clock moves only when something sleeps: sleep(d)
// records d and moves the clock d ahead at once, from any thread. For tests
// of waits that last minutes. Its functions refer to the object itself, so
// it neither copies nor moves.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace testing_support {

struct ManualWorld {
  explicit ManualWorld(base::TimePoint start) : clock_(start) {}
  ManualWorld(const ManualWorld&) = delete;
  ManualWorld& operator=(const ManualWorld&) = delete;

  [[nodiscard]] base::TimePoint now() const {
    const std::lock_guard lock(mutex_);
    return clock_;
  }
  void advance(std::chrono::nanoseconds by) {
    const std::lock_guard lock(mutex_);
    clock_ += std::chrono::duration_cast<base::TimePoint::duration>(by);
  }
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

  const base::World world{.now = [this] { return now(); },
                          .sleep =
                              [this](std::chrono::nanoseconds delay) {
                                const std::lock_guard lock(mutex_);
                                sleeps_.push_back(delay);
                                clock_ += std::chrono::duration_cast<base::TimePoint::duration>(delay);
                              },
                          .jitter = [] { return 0.5; },
                          .trust_roots = {}};

 private:
  mutable std::mutex mutex_;
  base::TimePoint clock_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace testing_support
