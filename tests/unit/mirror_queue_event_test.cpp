#include "mirror/queue/queue_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/error_is.h"

namespace mirror {
namespace {

using testing_support::ErrorIs;

std::string record(std::string_view id, std::string_view body) {
  return nlohmann::json({{"messageId", id}, {"receiptHandle", "h"}, {"body", body}, {"eventSource", "aws:sqs"}}).dump();
}

TEST(QueueEvent, ReadsEachRecordsIdAndBodyInOrder) {
  const std::string payload =
      R"({"Records":[)" + record("m-1", "https://github.com/o/a") + "," +
      R"({"messageId":"m-2","eventSource":"aws:sqs"},)" + R"({"messageId":"m-3","eventSource":"aws:sqs","body":""},)" +
      R"({"messageId":"m-4","eventSource":"aws:sqs","body":7},)" + record("m-5", "https://github.com/o/b") + "]}";
  const auto event = parseQueueEvent(payload);
  ASSERT_TRUE(event) << event.error().text();
  ASSERT_TRUE(*event);
  const auto& records = (*event)->records;
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].message_id, "m-1");
  EXPECT_EQ(records[0].body, "https://github.com/o/a");
  for (int i : {1, 2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(records[i].body);  // a record without a usable body is kept, to be failed
  }
  EXPECT_EQ(records[4].body, "https://github.com/o/b");
}

TEST(QueueEvent, AnyOtherPayloadIsNotForTheWorker) {
  for (const std::string_view payload :
       {"", "null", "not json {", "[]", "{}", R"({"Records":{}})", R"({"Records":[]})",
        R"({"source":"aws.events","detail-type":"Scheduled Event","detail":{}})",
        R"({"Records":[{"eventSource":"aws:s3","s3":{}}]})", R"({"records":[{"eventSource":"aws:sqs"}]})"}) {
    SCOPED_TRACE(payload);
    const auto event = parseQueueEvent(payload);
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_FALSE(*event);
  }
}

TEST(QueueEvent, AnSqsEventThatCannotBeAnsweredFails) {
  const struct {
    std::string payload;
    std::string_view want;
  } kCases[] = {
      {R"({"Records":[)" + record("m-1", "b") + R"(,{"eventSource":"aws:sqs","body":"b"}]})",
       "the SQS event's record 1 has no messageId"},
      {R"({"Records":[{"messageId":"","eventSource":"aws:sqs","body":"b"}]})", "record 0 has no messageId"},
      {R"({"Records":[{"messageId":7,"eventSource":"aws:sqs","body":"b"}]})", "record 0 has no messageId"},
      {R"({"Records":[)" + record("m-1", "b") + R"(,"m-2"]})", "record 1 is not an object"},
      {R"({"Records":[{"messageId":"m-0","eventSource":"aws:s3"},)" + record("m-1", "b") + "]}",
       "record 0 is not from SQS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    const auto event = parseQueueEvent(c.payload);
    ASSERT_FALSE(event);
    EXPECT_THAT(event, ErrorIs("QueueEventError", c.want));
  }
}

TEST(QueueEvent, BatchItemFailuresNamesTheIdsInOrder) {
  EXPECT_EQ(batchItemFailures({}), R"({"batchItemFailures":[]})");
  const std::vector<std::string> ids = {"m-2", "m-1\"x"};
  EXPECT_EQ(batchItemFailures(ids), R"({"batchItemFailures":[{"itemIdentifier":"m-2"},{"itemIdentifier":"m-1\"x"}]})");
}

}  // namespace
}  // namespace mirror
