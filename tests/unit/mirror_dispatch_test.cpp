#include "mirror/queue/dispatch.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace mirror {
namespace {

TEST(DispatchMessages, QueuesWhatTheLocatorAcceptsAndRefusesTheRest) {
  const std::vector<std::string> urls = {
      "https://github.com/o/a", "://bad", "https://github.com/o/..", "", "https://github.com/o/a",
      "https://gitlab.com/x/y",
  };
  testing::internal::CaptureStdout();
  const Dispatch dispatch = dispatchMessages(urls, /*fifo=*/false, "req-1");
  const std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_EQ(dispatch.messages.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"0", urls[0]}, {"4", urls[4]}, {"5", urls[5]}};  // the duplicate and the other host as the run has them
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dispatch.messages[i].id, want[i].first);
    EXPECT_EQ(dispatch.messages[i].body, want[i].second);
    EXPECT_EQ(dispatch.messages[i].group_id, "");
    EXPECT_EQ(dispatch.messages[i].deduplication_id, "");
  }
  ASSERT_EQ(dispatch.refused.size(), 3u);
  std::string lines;
  for (const RepositoryOutcome& refused : dispatch.refused) {
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    ASSERT_TRUE(refused.error);
    lines += refused.error->text() + "\n";
  }
  EXPECT_EQ(printed, lines);  // each refused entry printed once, in list order
  EXPECT_EQ(dispatch.refused[0].url, "://bad");
  EXPECT_NE(printed.find("refused repository URL \"https://github.com/o/..\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("an empty URL cannot be queued"), std::string::npos) << printed;
}

TEST(DispatchMessages, FifoMessagesCarryTheRepositoryAsGroupAndADeduplicationIdOfUrlAndRequest) {
  const std::vector<std::string> urls = {"https://github.com/owner/repo/tree/main", "https://github.com/owner/repo",
                                         "https://github.com/" + std::string(100, 'o') + "/" + std::string(100, 'n')};
  const Dispatch first = dispatchMessages(urls, /*fifo=*/true, "req-1");
  const Dispatch again = dispatchMessages(urls, /*fifo=*/true, "req-1");
  const Dispatch other = dispatchMessages(urls, /*fifo=*/true, "req-2");
  ASSERT_EQ(first.messages.size(), 3u);
  EXPECT_EQ(first.messages[0].group_id, "owner/repo");
  EXPECT_EQ(first.messages[1].group_id, "owner/repo");
  EXPECT_EQ(first.messages[2].group_id.size(), kMaxGroupId);
  EXPECT_EQ(first.messages[0].deduplication_id, base::sha256Hex("req-1\n" + urls[0]));
  EXPECT_NE(first.messages[0].deduplication_id, first.messages[1].deduplication_id);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first.messages[i].deduplication_id, again.messages[i].deduplication_id);
    EXPECT_NE(first.messages[i].deduplication_id, other.messages[i].deduplication_id);
    EXPECT_LE(first.messages[i].deduplication_id.size(), 128u);
  }
}

}  // namespace
}  // namespace mirror
