#include "storage/sqs_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/digest.h"
#include "storage/aws_error.h"
#include "storage/retry.h"
#include "support/error_is.h"
#include "support/recording_world.h"
#include "support/scripted_transport.h"

namespace storage {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::reply;

TEST(SqsQueueUrl, GivesEndpointAndRegionOfBothForms) {
  const struct {
    std::string_view url, region, host, name;
    bool fifo;
  } kGood[] = {
      {"https://sqs.eu-west-1.amazonaws.com/123456789012/mirror", "eu-west-1", "sqs.eu-west-1.amazonaws.com", "mirror",
       false},
      {"https://eu-west-1.queue.amazonaws.com/123456789012/mirror-jobs_1", "eu-west-1", "sqs.eu-west-1.amazonaws.com",
       "mirror-jobs_1", false},
      {"https://queue.amazonaws.com/123456789012/q", "us-east-1", "sqs.us-east-1.amazonaws.com", "q", false},
      {"https://sqs.cn-north-1.amazonaws.com.cn/123456789012/q.fifo", "cn-north-1", "sqs.cn-north-1.amazonaws.com.cn",
       "q.fifo", true},
      {"HTTPS://SQS.us-east-2.amazonaws.com/123456789012/q", "us-east-2", "sqs.us-east-2.amazonaws.com", "q", false},
      {"https://sqs.us-gov-west-1.amazonaws.com/123456789012/q", "us-gov-west-1", "sqs.us-gov-west-1.amazonaws.com",
       "q", false},
  };
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.url);
    const auto queue = parseQueueUrl(c.url);
    ASSERT_TRUE(queue) << queue.error().text();
    EXPECT_EQ(queue->url, c.url);
    EXPECT_EQ(queue->region, c.region);
    EXPECT_EQ(queue->endpoint.host, c.host);
    EXPECT_EQ(queue->endpoint.signing_region, c.region);
    EXPECT_EQ(queue->account, "123456789012");
    EXPECT_EQ(queue->name, c.name);
    EXPECT_EQ(queue->fifo, c.fifo);
  }
}

TEST(SqsQueueUrl, RefusesEverythingElseNamingTheFault) {
  const struct {
    std::string_view url, reason;
  } kBad[] = {
      {"http://sqs.eu-west-1.amazonaws.com/123456789012/q", "the scheme is not https"},
      {"sqs.eu-west-1.amazonaws.com/123456789012/q", "the scheme is not https"},
      {"https://sqs.eu-west-1.amazonaws.com:8443/123456789012/q", "a port is not allowed"},
      {"https://user@sqs.eu-west-1.amazonaws.com/123456789012/q", "user information, a query or a fragment"},
      {"https://sqs.eu-west-1.amazonaws.com/123456789012/q?x=1", "user information, a query or a fragment"},
      {"https://sqs.eu-west-1.example.com/123456789012/q", "the host is not an SQS endpoint"},
      {"https://sqs.cn-north-1.amazonaws.com/123456789012/q", "the host is not an SQS endpoint"},
      {"https://s3.eu-west-1.amazonaws.com/123456789012/q", "the host is not an SQS endpoint"},
      {"https://sqs.eu-west.amazonaws.com/123456789012/q", "the host is not an SQS endpoint"},
      {"https://s3.queue.amazonaws.com/123456789012/q", "the host is not an SQS endpoint"},
      {"https://sqs.amazonaws.com/123456789012/q", "the host is not an SQS endpoint"},
      {"https://sqs.us-gov-west-1.amazonaws.com.cn/123456789012/q", "the host is not an SQS endpoint"},
      {"https://localhost:9324/123456789012/q", "a port is not allowed"},
      {"https://sqs.eu-west-1.amazonaws.com/123456789012", "the path is not /ACCOUNT/NAME"},
      {"https://sqs.eu-west-1.amazonaws.com/12345678901/q", "the account is not 12 digits"},
      {"https://sqs.eu-west-1.amazonaws.com/123456789012/q/more", "the queue name is not"},
      {"https://sqs.eu-west-1.amazonaws.com/123456789012/", "the queue name is not"},
      {"https://sqs.eu-west-1.amazonaws.com/123456789012/.fifo", "the queue name is not"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.url);
    const auto queue = parseQueueUrl(c.url);
    ASSERT_FALSE(queue);
    EXPECT_EQ(faultCode(queue.error()), "InvalidQueueUrl");
    EXPECT_THAT(queue, ErrorIs("AwsError", c.url));
    EXPECT_THAT(queue, ErrorIs("AwsError", c.reason));
  }
}

std::string md5Hex(std::string_view body) { return base::hexLower(base::md5(body)); }

class SqsClientTest : public ::testing::Test {
 protected:
  SqsClient client(std::string_view url = "https://sqs.eu-west-1.amazonaws.com/123456789012/mirror") {
    SessionSettings settings;
    settings.credentials = Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    settings.region = "us-east-1";  // the queue URL's region wins
    auto queue = parseQueueUrl(url);
    EXPECT_TRUE(queue) << queue.error().text();
    return SqsClient(Session(std::move(settings), world_), *queue, http_);
  }
  static std::vector<QueueMessage> messages(int count) {
    std::vector<QueueMessage> out;
    for (int i = 0; i < count; ++i) out.push_back({std::to_string(i), "https://github.com/o/r" + std::to_string(i)});
    return out;
  }
  static std::string successful(const std::vector<QueueMessage>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries)
      list.push_back({{"Id", entry.id}, {"MessageId", "m-" + entry.id}, {"MD5OfMessageBody", md5Hex(entry.body)}});
    return nlohmann::json({{"Successful", list}, {"Failed", nlohmann::json::array()}}).dump();
  }

  testing_support::RecordingWorld recording_;
  std::vector<std::chrono::nanoseconds>& delays_ = recording_.delays;
  const base::World& world_ = recording_.world;
  testing_support::ScriptedTransport transport_;
  net::Client http_{transport_};
};

TEST_F(SqsClientTest, SendMessageBatchSendsTheEntriesAndReportsEachOutcome) {
  const auto entries = messages(4);
  transport_.push(reply(
      200, {{"X-Amzn-RequestId", "req-7"}},
      nlohmann::json({
                         {"Successful",
                          {{{"Id", "0"}, {"MD5OfMessageBody", md5Hex(entries[0].body)}},
                           {{"Id", "2"}, {"MD5OfMessageBody", "00000000000000000000000000000000"}}}},
                         {"Failed",
                          {{{"Id", "1"}, {"SenderFault", true}, {"Code", "InvalidMessageContents"}, {"Message", "bad"}},
                           {{"Id", "9"}, {"SenderFault", false}, {"Code", "Unknown"}}}},
                     })
          .dump()));
  const auto result = client().sendMessageBatch(entries);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->sent, std::vector<std::string>{"0"});
  ASSERT_EQ(result->failed.size(), 3u);
  EXPECT_EQ(result->failed[0].id, "2");
  EXPECT_EQ(faultCode(result->failed[0].error), "MD5Mismatch");
  EXPECT_TRUE(result->failed[0].retryable);
  EXPECT_EQ(result->failed[1].id, "1");
  EXPECT_EQ(result->failed[1].error.text(), "InvalidMessageContents: bad");
  EXPECT_FALSE(result->failed[1].retryable);
  EXPECT_EQ(result->failed[2].id, "3");  // never mentioned; "9" is not an entry of this batch
  EXPECT_EQ(faultCode(result->failed[2].error), "MissingEntryResult");

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://sqs.eu-west-1.amazonaws.com/");
  EXPECT_EQ(sent[0].headers.get("X-Amz-Target"), "AmazonSQS.SendMessageBatch");
  EXPECT_THAT(sent[0].headers.get("Authorization"), HasSubstr("/eu-west-1/sqs/aws4_request"));
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["QueueUrl"], "https://sqs.eu-west-1.amazonaws.com/123456789012/mirror");
  ASSERT_EQ(body["Entries"].size(), 4u);
  EXPECT_EQ(body["Entries"][1], nlohmann::json({{"Id", "1"}, {"MessageBody", "https://github.com/o/r1"}}));
}

TEST_F(SqsClientTest, FifoEntriesCarryGroupAndDeduplicationIds) {
  const std::vector<QueueMessage> entries = {{"a", "https://github.com/o/r", "o/r", "dedup-1"}};
  transport_.push(reply(200, {}, successful(entries)));
  const auto fifo = client("https://sqs.eu-west-1.amazonaws.com/123456789012/mirror.fifo");
  const auto result = fifo.sendMessageBatch(entries);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->sent, std::vector<std::string>{"a"});
  EXPECT_EQ(nlohmann::json::parse(transport_.sent()[0].body)["Entries"][0],
            nlohmann::json({{"Id", "a"},
                            {"MessageBody", entries[0].body},
                            {"MessageGroupId", "o/r"},
                            {"MessageDeduplicationId", "dedup-1"}}));

  // A FIFO entry without a group id, and other invalid batches, are refused unsent.
  const struct {
    std::vector<QueueMessage> entries;
    std::string_view fragment;
  } kInvalid[] = {
      {{{"a", "body"}}, "has no group id"},
      {{}, "0 entries"},
      {std::vector<QueueMessage>(11, {"x", "b", "g"}), "11 entries"},
      {{{"a", "b", "g"}, {"a", "c", "g"}}, "\"a\" is not unique"},
      {{{"a b", "b", "g"}}, "\"a b\" is not valid"},
      {{{"a", "", "g"}}, "entry a has no body"},
      {{{"a", std::string(kMaxBatchPayload + 1, 'x'), "g"}}, "more than 262144"},
  };
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.fragment);
    const auto refused = fifo.sendMessageBatch(c.entries);
    ASSERT_FALSE(refused);
    EXPECT_EQ(faultCode(refused.error()), "InvalidParameter");
    EXPECT_THAT(refused, ErrorIs("AwsError", c.fragment));
  }
  EXPECT_EQ(transport_.sent().size(), 1u);
}

TEST_F(SqsClientTest, SendMessagesBatchesByTenAndRetriesFailedEntriesByThePolicy) {
  const auto all = messages(23);
  // Call 1 (0-9): entry 3 throttled, entry 4 refused for good. Call 2 (10-19):
  // a 500 answer, then all sent. Call 3 (20-22): all sent. Round 2 sends entry
  // 3 again: sent.
  nlohmann::json first = nlohmann::json::parse(successful({all.begin(), all.begin() + 10}));
  first["Successful"].erase(4);
  first["Successful"].erase(3);
  first["Failed"] = {{{"Id", "3"}, {"SenderFault", true}, {"Code", "RequestThrottled"}, {"Message", "slow down"}},
                     {{"Id", "4"}, {"SenderFault", true}, {"Code", "InvalidParameterValue"}, {"Message", "no"}}};
  transport_.push(reply(200, {}, first.dump()));
  transport_.push(reply(500, {}, R"({"__type":"InternalError"})"));
  transport_.push(reply(200, {}, successful({all.begin() + 10, all.begin() + 20})));
  transport_.push(reply(200, {}, successful({all.begin() + 20, all.end()})));
  transport_.push(reply(200, {}, successful({all[3]})));

  const auto failures = client().sendMessages(all);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].id, "4");
  EXPECT_EQ(failures[0].error.text(), "InvalidParameterValue: no");

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["Entries"].size(), 10u);
  EXPECT_EQ(nlohmann::json::parse(sent[3].body)["Entries"].size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(sent[4].body)["Entries"][0]["Id"], "3");
  // The 500's ordinary wait, then the round's throttling wait (500 ms * 1.5).
  EXPECT_EQ(delays_,
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(45), std::chrono::milliseconds(750)}));
}

TEST_F(SqsClientTest, SendMessagesGivesUpOnAnEntryAfterTheRetries) {
  const auto all = messages(2);
  nlohmann::json throttled = {{"Successful", {{{"Id", "0"}, {"MD5OfMessageBody", md5Hex(all[0].body)}}}},
                              {"Failed", {{{"Id", "1"}, {"SenderFault", false}, {"Code", "InternalError"}}}}};
  transport_.push(reply(200, {}, throttled.dump()));
  throttled["Successful"] = nlohmann::json::array();
  for (int i = 0; i < kMaxRetries; ++i) transport_.push(reply(200, {}, throttled.dump()));

  const auto failures = client().sendMessages(all);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].id, "1");
  EXPECT_EQ(faultCode(failures[0].error), "InternalError");
  EXPECT_EQ(transport_.sent().size(), static_cast<std::size_t>(1 + kMaxRetries));
}

// A queue out of reach costs one call's retries, not every call's: with
// thousands of URLs the retries of each batch would outlast the invocation.
TEST_F(SqsClientTest, SendMessagesStopsAtACallThatFailsThroughItsRetries) {
  const auto all = messages(25);
  // Call 1 (0-9): sent but entry 9, throttled. Call 2 (10-19): four 503s, the
  // call fails. Call 3 (20-24) is never made, nor entry 9's second round.
  nlohmann::json first = nlohmann::json::parse(successful({all.begin(), all.begin() + 9}));
  first["Failed"] = {{{"Id", "9"}, {"SenderFault", true}, {"Code", "RequestThrottled"}, {"Message", "slow down"}}};
  transport_.push(reply(200, {}, first.dump()));
  for (int i = 0; i <= kMaxRetries; ++i) transport_.push(reply(503, {}, ""));

  const auto failures = client().sendMessages(all);
  ASSERT_EQ(failures.size(), 16u);
  EXPECT_EQ(failures[0].id, "9");
  EXPECT_EQ(faultCode(failures[0].error), "RequestThrottled");
  for (int i = 10; i < 25; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i - 9].id, std::to_string(i));
    EXPECT_EQ(faultCode(failures[i - 9].error), "ServiceUnavailable");
  }
  EXPECT_EQ(transport_.sent().size(), static_cast<std::size_t>(1 + kMaxRetries + 1));
}

}  // namespace
}  // namespace storage
