// The run report as one CloudWatch embedded-metric-format (EMF) line, which
// CloudWatch Logs turns into metrics without a call of the metrics API.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mirror/context.h"
#include "mirror/run/report.h"

namespace mirror {

inline constexpr std::string_view kMetricsNamespace = "repomirror";

// One JSON object, no line feed: namespace kMetricsNamespace, the dimension
// FunctionName = function_name (no dimension when it is empty), the metrics
// Mirrored, Failed and NotStarted (Count), Unchanged (Count) when the run
// skipped unchanged repositories (settings.skip_unchanged), Bytes (Bytes) and
// Duration (Milliseconds), stamped with at.
[[nodiscard]] std::string emfLine(const RunReport& report, const RunSettings& settings, std::string_view function_name,
                                  std::chrono::system_clock::time_point at);

}  // namespace mirror
