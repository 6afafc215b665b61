/*
 * Wraps the C environment calls so that one mutex covers them all, and hands results back as
 * copies that need no lock.
 */
#include "base/env.h"

#include <cstdlib>
#include <mutex>

namespace base::env {
namespace {
std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::optional<std::string> lookup(std::string_view name) {
  // The C calls need a terminated string, which a string_view does not promise.
  const std::string key(name);
  std::lock_guard guard(lock());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied before the guard releases, since a later set or unset may invalidate the pointer.
  return std::string(value);
}

std::string get(std::string_view name) { return lookup(name).value_or(""); }

void set(std::string_view name, std::string_view value) {
  const std::string key(name), text(value);
  std::lock_guard guard(lock());
  ::setenv(key.c_str(), text.c_str(), 1);
}

void unset(std::string_view name) {
  const std::string key(name);
  std::lock_guard guard(lock());
  ::unsetenv(key.c_str());
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  std::lock_guard guard(lock());
  ::tzset();  // localtime_r alone may keep a zone read before TZ changed
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace base::env
