/*
 * Binds World's hooks to the standard library, passing only trust_roots through from the caller.
 * The random engine is the one piece of state the hooks here share between threads.
 */
#include "base/clock.h"

#include <mutex>
#include <random>
#include <thread>

namespace base {
namespace {

double sharedJitter() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  // Each draw advances the engine's state, so concurrent callers must take turns.
  std::lock_guard guard(mutex);
  // 53 random bits scaled into [0, 1): uniform_real_distribution may round up to 1.
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

}  // namespace

World realWorld(std::function<Status(std::string_view pem)> trust_roots) {
  return World{.now = [] { return std::chrono::system_clock::now(); },
               .sleep = [](std::chrono::nanoseconds delay) { std::this_thread::sleep_for(delay); },
               .jitter = sharedJitter,
               .trust_roots = std::move(trust_roots)};
}

}  // namespace base
