// Process environment access. Every read and write goes through one lock:
// callers may run on several threads, and setenv races with getenv.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base::env {

// The value of name; an unset variable reads as an empty text.
[[nodiscard]] std::string get(std::string_view name);
// The value of name, or nullopt when it is unset (set but empty gives "").
[[nodiscard]] std::optional<std::string> lookup(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// Broken-down local time of t. The C library reads TZ from the environment
// while converting, so this runs under the environment's lock too.
[[nodiscard]] std::tm localTime(std::time_t t);

}  // namespace base::env
