// The seam for time and chance: one small object holding the current time,
// the wait between attempts, the random numbers of retry jitter and the
// loader of trusted roots, handed to whatever needs them. The real one is the
// default; a test builds its own, so nothing process-wide is ever replaced.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

struct World {
  std::function<TimePoint()> now;
  // Waits for the delay; nothing interrupts it.
  std::function<void(std::chrono::nanoseconds delay)> sleep;
  // A number uniform in [0, 1); callable from any thread.
  std::function<double()> jitter;
  // Makes the PEM certificates the only trusted roots of every later
  // connection; fails when the text holds no usable certificate.
  std::function<Status(std::string_view pem)> trust_roots;
};

// The system clock, a real sleep and one process-wide random engine (used
// under a lock), with trust_roots as given: the connections whose roots it
// sets belong to a layer above this one.
[[nodiscard]] World realWorld(std::function<Status(std::string_view pem)> trust_roots);

}  // namespace base
