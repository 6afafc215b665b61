#include "mirror/run/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirror {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EmfLine, CarriesTheReportWithItsUnits) {
  RunReport report;
  report.repositories = {{"a", Outcome::Mirrored, std::nullopt, 1000},
                         {"b", Outcome::Failed, base::makeError("X", "x"), 0},
                         {"c", Outcome::NotStarted, std::nullopt, 0},
                         {"d", Outcome::Mirrored, std::nullopt, 24}};
  report.duration = std::chrono::milliseconds(1234);
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const std::string line = emfLine(report, {}, "backup", at);
  EXPECT_THAT(line, Not(HasSubstr("\n")));
  const auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["_aws"]["Timestamp"], 1700000000123);
  const auto& directive = doc["_aws"]["CloudWatchMetrics"].at(0);
  EXPECT_EQ(directive["Namespace"], "repomirror");
  EXPECT_EQ(directive["Dimensions"], nlohmann::json::parse(R"([["FunctionName"]])"));
  EXPECT_EQ(directive["Metrics"], nlohmann::json::parse(R"([{"Name":"Mirrored","Unit":"Count"},
      {"Name":"Failed","Unit":"Count"},{"Name":"NotStarted","Unit":"Count"},{"Name":"Bytes","Unit":"Bytes"},
      {"Name":"Duration","Unit":"Milliseconds"}])"));
  EXPECT_EQ(doc["FunctionName"], "backup");
  EXPECT_EQ(doc["Mirrored"], 2);
  EXPECT_EQ(doc["Failed"], 1);
  EXPECT_EQ(doc["NotStarted"], 1);
  EXPECT_EQ(doc["Bytes"], 1024);
  EXPECT_EQ(doc["Duration"], 1234);

  const auto bare = nlohmann::json::parse(emfLine(report, {}, "", at));  // no function name: no dimension
  EXPECT_EQ(bare["_aws"]["CloudWatchMetrics"][0]["Dimensions"], nlohmann::json::parse("[[]]"));
  EXPECT_FALSE(bare.contains("FunctionName"));
  EXPECT_FALSE(doc.contains("Unchanged"));  // only a run that skips unchanged repositories counts them

  report.repositories.push_back({"e", Outcome::Unchanged, std::nullopt, 0});
  RunSettings skip_unchanged;
  skip_unchanged.skip_unchanged = true;
  const auto skipping = nlohmann::json::parse(emfLine(report, skip_unchanged, "backup", at));
  EXPECT_EQ(skipping["Unchanged"], 1);
  EXPECT_EQ(skipping["Mirrored"], 2);
  EXPECT_EQ(skipping["_aws"]["CloudWatchMetrics"][0]["Metrics"][3],
            nlohmann::json::parse(R"({"Name":"Unchanged","Unit":"Count"})"));
}

}  // namespace
}  // namespace mirror
