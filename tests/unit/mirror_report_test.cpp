#include "mirror/run/report.h"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>

namespace mirror {
namespace {

RepositoryOutcome mirrored(std::string url, std::uint64_t bytes) {
  return {std::move(url), Outcome::Mirrored, std::nullopt, bytes};
}
RepositoryOutcome failedOne(std::string url) { return {std::move(url), Outcome::Failed, base::makeError("X", "x"), 0}; }
RepositoryOutcome notStarted(std::string url) { return {std::move(url), Outcome::NotStarted, std::nullopt, 0}; }

TEST(RunReport, CountsOutcomesAndBytes) {
  RunReport report;
  report.repositories = {mirrored("a", 10), failedOne("b"), notStarted("c"), mirrored("d", 5), notStarted("e")};
  EXPECT_EQ(report.count(Outcome::Mirrored), 2u);
  EXPECT_EQ(report.count(Outcome::Failed), 1u);
  EXPECT_EQ(report.count(Outcome::NotStarted), 2u);
  EXPECT_EQ(report.bytes(), 15u);
}

TEST(IncompleteError, NamesWhatWasNotMirroredInListOrder) {
  RunReport report;
  EXPECT_FALSE(incompleteError(report));  // an empty list is complete
  report.repositories = {mirrored("https://github.com/a/ok", 1),
                         {"https://github.com/a/same", Outcome::Unchanged, std::nullopt, 0}};
  EXPECT_FALSE(incompleteError(report));  // an unchanged repository is mirrored already

  report.repositories = {failedOne("https://github.com/a/x"), mirrored("https://github.com/a/ok", 1), failedOne(""),
                         notStarted("https://user:pw@github.com/a/y")};
  const auto error = incompleteError(report);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), "MirrorIncomplete");
  EXPECT_EQ(error->text(),
            "3 of 4 repositories not mirrored: https://github.com/a/x, \"\", https://user:xxxxx@github.com/a/y");

  // A token written as the user part is never shown; another user name is.
  report.repositories = {failedOne("https://ghp_s3cr3t@github.com/a/x"), failedOne("https://alice@github.com/a/z")};
  EXPECT_EQ(incompleteError(report)->text(),
            "2 of 2 repositories not mirrored: https://REDACTED@github.com/a/x, https://alice@github.com/a/z");
}

TEST(IncompleteError, ListsUrlsUpToTheCapThenCountsTheRest) {
  RunReport report;
  for (int i = 0; i < 500; ++i)
    report.repositories.push_back(failedOne("https://github.com/owner/repository-" + std::to_string(i)));
  const auto error = incompleteError(report);
  ASSERT_TRUE(error);
  const std::string& text = error->text();
  EXPECT_TRUE(text.starts_with("500 of 500 repositories not mirrored: https://github.com/owner/repository-0, "));
  EXPECT_LE(text.size(), kMaxListedUrls + 100);
  const auto more = text.rfind(" and ");
  ASSERT_NE(more, std::string::npos);
  const int listed = static_cast<int>(std::count(text.begin(), text.end(), ',')) + 1;
  EXPECT_EQ(text.substr(more), " and " + std::to_string(500 - listed) + " more");
}

}  // namespace
}  // namespace mirror
