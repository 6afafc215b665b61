// The one source of the current time, replaceable in tests.
#pragma once

#include <chrono>
#include <functional>

namespace base::clock {

using TimePoint = std::chrono::system_clock::time_point;

[[nodiscard]] TimePoint now();
// Replaces the clock until called again with an empty function.
void setNowForTest(std::function<TimePoint()> now);

}  // namespace base::clock
