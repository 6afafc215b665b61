// The runtime client's log: one line per message on standard error, stamped
// with the local date and time and nothing else (no prefix, no severity).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace host {

// "YYYY/MM/DD HH:MM:SS message" for the broken-down local time `at`, with a
// line feed added unless the message already ends with one.
[[nodiscard]] std::string logLine(const std::tm& at, std::string_view message);

// Writes logLine() for the current local time to standard error in one write.
void logMessage(std::string_view message);

}  // namespace host
