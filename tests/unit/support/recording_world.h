// A base::World for unit tests of the AWS clients: a fixed clock (2024-01-02),
// jitter of 0.5, no trust roots, and waits recorded in `delays` instead of
// slept. Its functions refer to the object itself, so it neither copies nor
// moves.
#pragma once

#include <chrono>
#include <vector>

#include "base/clock.h"

namespace testing_support {

struct RecordingWorld {
  RecordingWorld() = default;
  RecordingWorld(const RecordingWorld&) = delete;
  RecordingWorld& operator=(const RecordingWorld&) = delete;

  std::vector<std::chrono::nanoseconds> delays;
  const base::World world{.now = [] { return std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}; },
                          .sleep = [this](std::chrono::nanoseconds delay) { delays.push_back(delay); },
                          .jitter = [] { return 0.5; },
                          .trust_roots = {}};
};

}  // namespace testing_support
