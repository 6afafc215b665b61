#include "mirror/queue/worker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirror {
namespace {

// Records "-" have no body; the others' bodies name what their mirroring
// gives: "ok" (mirrored), "same" (unchanged) or "bad" (failed).
QueueEvent eventOf(std::string_view records) {
  QueueEvent event;
  int id = 0;
  for (std::size_t at = 0; at < records.size();) {
    // The last word has no blank after it, so find() gives npos and min() cuts that to the text's
    // size; at then lands beyond the end and the loop stops.
    const std::size_t end = std::min(records.find(' ', at), records.size());
    const std::string body(records.substr(at, end - at));
    // The id counts records without a body too, so "m2" is always the third record.
    event.records.push_back({"m" + std::to_string(id++), body == "-" ? std::nullopt : std::optional(body)});
    at = end + 1;
  }
  return event;
}

RepositoryOutcome outcomeOf(const std::string& url) {
  if (url.starts_with("ok")) return {url, Outcome::Mirrored, std::nullopt, 10};
  if (url.starts_with("same")) return {url, Outcome::Unchanged, std::nullopt, 0};
  return {url, Outcome::Failed, base::makeError("E", "failed " + url), 0};
}

// Records without a body anywhere in the event: each outcome stays with its
// record, and the answer names exactly the records not up to date.
TEST(WorkQueueEvent, KeepsEachOutcomeWithItsRecord) {
  const struct {
    std::string_view records;
    std::vector<std::string> failed;
  } kCases[] = {
      {"ok bad", {"m1"}},
      {"- ok bad", {"m0", "m2"}},
      {"ok - bad", {"m1", "m2"}},
      {"bad - ok", {"m0", "m1"}},
      {"- bad ok - same", {"m0", "m1", "m3"}},
      {"ok same -", {"m2"}},
      {"- -", {"m0", "m1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.records);
    const QueueEvent event = eventOf(c.records);
    std::vector<std::string> asked;
    // Copies the URLs, as the span need not outlive the call. For "- -" the later check passes
    // whether this runs with no URLs or not at all.
    const MirrorUrls mirror_urls = [&](std::span<const std::string> urls) {
      asked.assign(urls.begin(), urls.end());
      std::vector<RepositoryOutcome> out;
      for (const auto& url : urls) out.push_back(outcomeOf(url));
      return out;
    };
    std::vector<RepositoryOutcome> outcomes;
    testing::internal::CaptureStdout();
    const std::string answer = workQueueEvent(event, mirror_urls, outcomes);
    const std::string printed = testing::internal::GetCapturedStdout();

    // "- ok bad" gives {"batchItemFailures":[{"itemIdentifier":"m0"},{"itemIdentifier":"m2"}]}.
    std::string want = R"({"batchItemFailures":[)";
    for (std::size_t i = 0; i < c.failed.size(); ++i)
      want += (i > 0 ? "," : "") + std::string(R"({"itemIdentifier":")") + c.failed[i] + R"("})";
    EXPECT_EQ(answer, want + "]}");
    // The loop below indexes outcomes by record, so the sizes must agree first.
    ASSERT_EQ(outcomes.size(), event.records.size());
    std::vector<std::string> bodies;
    std::string lines;
    for (std::size_t i = 0; i < event.records.size(); ++i) {
      const QueueRecord& record = event.records[i];
      SCOPED_TRACE(record.message_id);
      if (!record.body) {
        EXPECT_EQ(outcomes[i].outcome, Outcome::Failed);
        ASSERT_TRUE(outcomes[i].error);
        EXPECT_EQ(outcomes[i].error->text(), "the SQS message " + record.message_id + " has no body to mirror");
        // Just the records without a body are expected in print; a failure that the mirroring
        // returned is not.
        lines += outcomes[i].error->text() + "\n";
        continue;
      }
      bodies.push_back(*record.body);
      EXPECT_EQ(outcomes[i].url, *record.body);
      EXPECT_EQ(outcomes[i].outcome, outcomeOf(*record.body).outcome);
    }
    EXPECT_EQ(asked, bodies);  // only the records with a body, in order
    EXPECT_EQ(printed, lines);
  }
}

}  // namespace
}  // namespace mirror
