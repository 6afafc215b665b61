// The program's own unit: the handler and the per-repository pipeline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

// Where scratch files live: "/tmp/" followed by the archive name.
inline constexpr std::string_view kScratchDir = "/tmp/";
// The archive format asked of the GitHub API.
inline constexpr std::string_view kArchiveFormat = "zipball";

// The handler the host runs once per invocation: mirrors every repository of
// the bucket's config.json. Returns an error only when the list cannot be
// read or decoded; throws base::Abort with the creation error when the
// storage session cannot be created. Failures of single repositories are
// printed as lines on standard output and the run goes on.
[[nodiscard]] Status start();

// The archive stamp: local time as YYYYMMDD-HHMMSS (15 characters).
[[nodiscard]] std::string archiveStamp(std::chrono::system_clock::time_point at);

// Writes text to standard output at once; the outcome is not looked at.
void printText(std::string_view text);
// Prints text followed by one line feed, nothing else added.
void printLine(std::string_view text);
