#include "base/clock.h"

#include <atomic>
#include <mutex>

namespace base::clock {
namespace {
std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}
std::function<TimePoint()>& override() {
  static std::function<TimePoint()> function;
  return function;
}
std::atomic<bool> overridden{false};
}  // namespace

TimePoint now() {
  if (overridden.load(std::memory_order_acquire)) {
    std::lock_guard guard(lock());
    if (override()) return override()();
  }
  return std::chrono::system_clock::now();
}

void setNowForTest(std::function<TimePoint()> now) {
  std::lock_guard guard(lock());
  override() = std::move(now);
  overridden.store(static_cast<bool>(override()), std::memory_order_release);
}

}  // namespace base::clock
