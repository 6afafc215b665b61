#include "mirror/queue/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "support/recording_world.h"
#include "support/scripted_transport.h"

namespace mirror {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
  EXPECT_THAT(printed, HasSubstr("refused repository URL \"https://github.com/o/..\""));
  EXPECT_THAT(printed, HasSubstr("an empty URL cannot be queued"));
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

// sendDispatch over a scripted queue: what it sends, prints and returns.
class SendDispatch : public ::testing::Test {
 protected:
  Status send(const std::vector<std::string>& urls) {
    auto queue = storage::parseQueueUrl("https://sqs.eu-west-1.amazonaws.com/123456789012/mirror");
    storage::SessionSettings settings;
    settings.credentials = {"AKIDEXAMPLE", "secret", ""};
    settings.region = "eu-west-1";
    const storage::SqsClient sqs(storage::Session(std::move(settings), recording_.world), *queue, client_);
    testing::internal::CaptureStdout();
    Status sent = sendDispatch(dispatchMessages(urls, false, ""), urls, sqs);
    printed_ = testing::internal::GetCapturedStdout();
    return sent;
  }
  static nlohmann::json sent(const std::string& id, const std::string& body) {
    return {{"Id", id}, {"MessageId", "m-" + id}, {"MD5OfMessageBody", base::hexLower(base::md5(body))}};
  }

  testing_support::RecordingWorld recording_;
  testing_support::ScriptedTransport transport_;
  net::Client client_{transport_};
  std::string printed_;
};

TEST_F(SendDispatch, NamesEachUrlNotQueuedOnOneLineAndFailsWithTheFirstError) {
  const std::vector<std::string> urls = {"https://github.com/o/a", "https://u:secret@github.com/o/b",
                                         "https://github.com/o/c"};
  transport_.push(testing_support::reply(
      200, {},
      nlohmann::json(
          {{"Successful", {sent("0", urls[0]), sent("2", urls[2])}},
           {"Failed", {{{"Id", "1"}, {"SenderFault", true}, {"Code", "InvalidMessageContents"}, {"Message", "bad"}}}}})
          .dump()));
  const Status done = send(urls);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().type(), "QueueIncomplete");
  EXPECT_EQ(done.error().text(), "1 of 3 repositories not queued: InvalidMessageContents: bad");
  EXPECT_EQ(printed_, "not queued: https://u:xxxxx@github.com/o/b: InvalidMessageContents: bad\n");
  ASSERT_EQ(transport_.sent().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(transport_.sent()[0].body)["Entries"].size(), 3u);

  // A refused call: every URL of it, its error folded onto the line.
  transport_.push(
      testing_support::reply(400, {}, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"not allowed"})"));
  const Status refused = send({urls[0], urls[2]});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("2 of 2 repositories not queued: AccessDenied: not allowed", 0), 0u)
      << refused.error().text();
  const auto first_line = printed_.substr(0, printed_.find('\n') + 1);
  EXPECT_EQ(first_line.rfind("not queued: https://github.com/o/a: AccessDenied: not allowed", 0), 0u) << printed_;
  EXPECT_THAT(first_line, Not(HasSubstr("\t"))) << printed_;
  EXPECT_EQ(std::count(printed_.begin(), printed_.end(), '\n'), 2);
}

TEST_F(SendDispatch, SendsNothingForNothingAndPrintsNothingWhenAllAreQueued) {
  EXPECT_TRUE(send({"://bad"}));  // refused by dispatchMessages: no message, no call
  EXPECT_TRUE(transport_.sent().empty());
  const std::vector<std::string> urls = {"https://github.com/o/a"};
  transport_.push(testing_support::reply(
      200, {}, nlohmann::json({{"Successful", {sent("0", urls[0])}}, {"Failed", nlohmann::json::array()}}).dump()));
  EXPECT_TRUE(send(urls));
  EXPECT_EQ(printed_, "");
}

}  // namespace
}  // namespace mirror
