/*
 * Checks how the head of a Lambda runtime API response becomes an invocation record. Deadline text
 * is parsed to milliseconds and split into seconds and nanoseconds, first through the two helpers
 * alone and then through readInvocationHeaders, which fills the record from a list of headers. A
 * missing trace id is accepted, but a missing or malformed deadline and a malformed Cognito
 * identity are refused.
 */
#include "host/runtime_head.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(RuntimeApiDeadline, ParsesSignedDecimalMillisecondsOnly) {
  // The whole text must be one optional sign and at least one digit, with no blanks, fractions or
  // exponents. Leading zeros don't mean octal. Both ends of the 64-bit range parse, and one step
  // beyond either gives no value instead of wrapping or being clamped.
  constexpr struct {
    std::string_view text;
    std::optional<std::int64_t> want;
  } kCases[] = {
      {"1700000000123", 1700000000123},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"1e3", std::nullopt},
      {"12.5", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::parseDeadlineMs(c.text), c.want);
  }
}

TEST(RuntimeApiDeadline, SplitsTowardZero) {
  // Both parts keep the sign of the input: -1500 / 1000 is -1 with a remainder of -500, hence
  // -500'000'000 nanoseconds. For -1 the seconds are 0 and only nanos shows the sign. INT64_MIN
  // leaves a remainder of -808 and must be split without being negated, which would overflow.
  constexpr struct {
    std::int64_t milliseconds, seconds, nanos;
  } kCases[] = {
      {1700000000123, 1700000000, 123'000'000},
      {999, 0, 999'000'000},
      {-1500, -1, -500'000'000},
      {-1, 0, -1'000'000},
      {INT64_MIN, INT64_MIN / 1000, -808'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.milliseconds);
    const host::Deadline deadline = host::splitDeadline(c.milliseconds);
    EXPECT_EQ(deadline.seconds, c.seconds);
    EXPECT_EQ(deadline.nanos, c.nanos);
  }
}

TEST(RuntimeApiHeaders, FillsTheRecordFromTheFirstValueOfEachHeaderWhateverItsCase) {
  // The first two names differ only in case, so they are the same header sent twice and the
  // earlier value must win. The keys inside the Cognito JSON are matched without regard to case
  // too, and the unknown one is ignored.
  const host::HeaderFields fields = {
      {"lambda-runtime-aws-request-id", "id-1"},
      {"Lambda-Runtime-Aws-Request-Id", "id-2"},
      {"LAMBDA-RUNTIME-DEADLINE-MS", "+1500"},
      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:us-east-1:1:function:f"},
      {"Lambda-Runtime-Client-Context", R"({"env":{}})"},
      {"Lambda-Runtime-Cognito-Identity", R"({"cognitoidentityid":"i","CognitoIdentityPoolID":"p","other":1})"},
  };
  host::InvocationRecord record;
  // The payload doesn't come from the headers, so a value set beforehand must survive the call.
  record.payload = "kept";
  const Status read = host::readInvocationHeaders(fields, record);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(record.payload, "kept");
  EXPECT_EQ(record.request_id, "id-1");
  EXPECT_EQ(record.xamzn_trace_id, "");  // absent reads as empty
  // 1500 ms split into 1 s and 500 ms; the plus sign in the header is allowed.
  EXPECT_EQ(record.deadline.seconds, 1);
  EXPECT_EQ(record.deadline.nanos, 500'000'000);
  EXPECT_EQ(record.invoked_function_arn, "arn:aws:lambda:us-east-1:1:function:f");
  EXPECT_EQ(record.client_context, R"({"env":{}})");
  EXPECT_EQ(record.cognito_identity_id, "i");
  EXPECT_EQ(record.cognito_identity_pool_id, "p");
}

TEST(RuntimeApiHeaders, RefusesABadDeadlineOrCognitoIdentity) {
  // An empty deadline means that the header isn't sent. Cases that test the identity have a good
  // deadline, so only the identity can be what fails.
  constexpr struct {
    std::string_view deadline, cognito, want_prefix;
  } kCases[] = {
      {"", "", "failed to parse contents of header: Lambda-Runtime-Deadline-Ms"},
      {"1e3", "", "failed to parse contents of header: Lambda-Runtime-Deadline-Ms"},
      {"12.5", "{}", "failed to parse contents of header: Lambda-Runtime-Deadline-Ms"},
      {"1", "not json", "failed to unmarshal cognito identity json: "},
      {"1", "[1]", "failed to unmarshal cognito identity json: "},
      {"1", R"({"cognitoIdentityId":5})", "failed to unmarshal cognito identity json: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.deadline) + " / " + std::string(c.cognito));
    host::HeaderFields fields = {{"Lambda-Runtime-Cognito-Identity", std::string(c.cognito)}};
    if (!c.deadline.empty()) fields.emplace_back("Lambda-Runtime-Deadline-Ms", c.deadline);
    host::InvocationRecord record;
    const Status read = host::readInvocationHeaders(fields, record);
    ASSERT_FALSE(read);
    // Only the start is fixed, since the identity errors go on with details of what was wrong.
    EXPECT_TRUE(read.error().text().starts_with(c.want_prefix)) << read.error().text();
  }
}

}  // namespace
