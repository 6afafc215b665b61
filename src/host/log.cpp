#include "host/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/env.h"

namespace host {

std::string logLine(const std::tm& at, std::string_view message) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                                 at.tm_hour, at.tm_min, at.tm_sec, message);
  if (!line.ends_with('\n')) line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string line = logLine(base::env::localTime(now), message);
  // One write(2) per line, so lines of concurrent invocations do not
  // interleave; the outcome beyond a short write is not looked at.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace host
