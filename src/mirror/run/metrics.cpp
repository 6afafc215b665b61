/*
 * Gathers the run's figures in one list and writes that list twice into a JSON object, as metric
 * definitions under "_aws" and as top-level values.
 */
#include "mirror/run/metrics.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace mirror {

std::string emfLine(const RunReport& report, const RunSettings& settings, std::string_view function_name,
                    std::chrono::system_clock::time_point at) {
  using nlohmann::ordered_json;
  struct Metric {
    const char* name;
    const char* unit;
    std::uint64_t value;
  };
  std::vector<Metric> metrics = {
      {"Mirrored", "Count", report.count(Outcome::Mirrored)},
      {"Failed", "Count", report.count(Outcome::Failed)},
      {"NotStarted", "Count", report.count(Outcome::NotStarted)},
  };
  if (settings.skip_unchanged) metrics.push_back({"Unchanged", "Count", report.count(Outcome::Unchanged)});
  metrics.push_back({"Bytes", "Bytes", report.bytes()});
  metrics.push_back({"Duration", "Milliseconds", static_cast<std::uint64_t>(report.duration.count())});
  // Definitions and values come from the same vector, so a metric added there gets both; a
  // definition without its value would name a missing member.
  ordered_json definitions = ordered_json::array();
  for (const auto& metric : metrics) definitions.push_back({{"Name", metric.name}, {"Unit", metric.unit}});
  // This is one dimension set, wrapped in an outer array below; without a function name the result
  // is [[]], a single empty set.
  ordered_json dimensions = ordered_json::array();
  if (!function_name.empty()) dimensions.push_back("FunctionName");

  ordered_json line;
  line["_aws"] = {
      {"Timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()},
      {"CloudWatchMetrics", ordered_json::array({{{"Namespace", kMetricsNamespace},
                                                  {"Dimensions", ordered_json::array({dimensions})},
                                                  {"Metrics", definitions}}})},
  };
  if (!function_name.empty()) line["FunctionName"] = function_name;
  for (const auto& metric : metrics) line[metric.name] = metric.value;
  // Invalid UTF-8, say in function_name, becomes the replacement character; the default handler
  // would throw instead.
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace mirror
