/*
 * Checks the retry policy on errors built by hand, without a client, a clock or real waits. The
 * policy first says whether an error is worth another attempt, then puts it in the ordinary class,
 * which starts at 30 ms, or the throttle class, which starts at 500 ms. From the class, the number
 * of retries done and the jitter it works out the wait. The jitter is passed in, so results can be
 * compared exactly or within a narrow band. Small helpers nest the errors the way a failed send
 * does, because the outcome depends on the cause inside.
 */
#include "storage/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/http.h"
#include "storage/aws_error.h"
#include "support/scripted_transport.h"

namespace storage {
namespace {

using namespace std::chrono_literals;
using Kind = net::TransportErrorKind;

// Without a code the fault gets one made from its status, such as "Code502", so that such a case
// is decided by the status and not by a known code.
base::Error answer(int status, std::string code = "", std::optional<int> retry_after = std::nullopt) {
  AwsFault fault;
  fault.status = status;
  fault.code = code.empty() ? "Code" + std::to_string(status) : std::move(code);
  fault.message = "m";
  fault.retry_after_seconds = retry_after;
  return awsError(std::move(fault));
}

// A failure is not temporary unless the case says so, which leaves its kind and its text to
// decide.
base::Error transport(Kind kind, std::string text, bool temporary = false) {
  return testing_support::transportFailure(std::move(text), kind, temporary);
}

// As the HTTP client hands it over: `Put "URL": cause`.
base::Error viaClient(base::Error cause) {
  // The text has to be built before the last line moves the cause away.
  std::string text = "Put \"https://b.s3.amazonaws.com/k\": " + cause.text();
  return base::Error("UrlError", std::move(text), {}, std::move(cause));
}

// Three layers: a request error around the URL error around the transport failure. The policy has
// to look through the outer two to find the kind.
base::Error sendFailure(base::Error cause) { return requestError(viaClient(std::move(cause))); }

// Pairs of cases mark the borders of the policy. A reset while reading is retried if the send
// failed, but is final once the body was being read, unless it is temporary.
TEST(Retry, WhatIsRetriedAndInWhichClass) {
  // Carries no transport kind. On its own it is final, but as the cause of a request or read error
  // it is retried.
  const auto no_kind = base::makeError("PlainError", "stopped after 10 redirects");
  const struct {
    std::string_view name;
    base::Error error;
    bool retry;
    // Compared just where a retry is expected; in the other rows the value has no effect.
    DelayClass delay_class;
  } kCases[] = {
      {"500", answer(500, "InternalError"), true, DelayClass::Ordinary},
      {"429", answer(429), true, DelayClass::Throttle},
      {"502", answer(502), true, DelayClass::Throttle},
      {"503 SlowDown", answer(503, "SlowDown"), true, DelayClass::Throttle},
      {"504", answer(504), true, DelayClass::Throttle},
      {"501", answer(501, "NotImplemented"), false, DelayClass::Ordinary},
      {"403", answer(403, "AccessDenied"), false, DelayClass::Ordinary},
      {"404", answer(404, "NoSuchKey"), false, DelayClass::Ordinary},
      {"400 RequestTimeout", answer(400, "RequestTimeout"), true, DelayClass::Ordinary},
      {"400 ExpiredToken", answer(400, "ExpiredToken"), true, DelayClass::Ordinary},
      {"400 RequestExpired", answer(400, "RequestExpired"), true, DelayClass::Ordinary},
      {"400 Throttling", answer(400, "Throttling"), true, DelayClass::Throttle},
      {"409 PriorRequestNotComplete", answer(409, "PriorRequestNotComplete"), true, DelayClass::Throttle},
      {"400 EC2ThrottledException", answer(400, "EC2ThrottledException"), true, DelayClass::Throttle},
      {"refused", sendFailure(transport(Kind::Refused, "dial tcp 1.2.3.4:443: connect: connection refused")), true,
       DelayClass::Ordinary},
      {"no such host", sendFailure(transport(Kind::Resolve, "dial tcp: lookup h: no such host")), true,
       DelayClass::Ordinary},
      {"connect", sendFailure(transport(Kind::Connect, "dial tcp 1.2.3.4:443: connect: network is unreachable")), true,
       DelayClass::Ordinary},
      {"temporary", sendFailure(transport(Kind::Timeout, "net/http: TLS handshake timeout", true)), true,
       DelayClass::Ordinary},
      {"reset while writing", sendFailure(transport(Kind::Reset, "write: connection reset by peer")), true,
       DelayClass::Ordinary},
      {"reset before the answer", sendFailure(transport(Kind::Reset, "read: connection reset by peer")), true,
       DelayClass::Ordinary},
      {"broken pipe", sendFailure(transport(Kind::BrokenPipe, "write: broken pipe")), true, DelayClass::Ordinary},
      {"closed", sendFailure(transport(Kind::Closed, "unexpected EOF")), true, DelayClass::Ordinary},
      {"cancelled", sendFailure(transport(Kind::Aborted, "request aborted")), false, DelayClass::Ordinary},
      {"cause of no known kind", requestError(no_kind), true, DelayClass::Ordinary},
      {"request error without cause", clientError("RequestError", "send request failed"), false, DelayClass::Ordinary},
      {"serialization, retryable cause",
       serializationError("failed to decode", sendFailure(transport(Kind::Refused, "r"))), true, DelayClass::Ordinary},
      {"serialization, final cause",
       serializationError("failed to decode", transport(Kind::Reset, "read: connection reset by peer")), false,
       DelayClass::Ordinary},
      {"read error, reset while reading the body",
       readError("failed to read", transport(Kind::Reset, "read: connection reset by peer")), false,
       DelayClass::Ordinary},
      {"read error, reset while writing",
       readError("failed to read", transport(Kind::Reset, "write: connection reset by peer")), true,
       DelayClass::Ordinary},
      {"read error, temporary reset",
       readError("failed to read", transport(Kind::Reset, "read: connection reset by peer", true)), true,
       DelayClass::Ordinary},
      {"read error, cause of no known kind", readError("failed to read", no_kind), true, DelayClass::Ordinary},
      {"unmarshal error of a 403 page",
       s3ServiceError(
           [] {
             // A 403 with a page that is not an error document gives no code to judge by and is
             // retried, while the 403 with AccessDenied above is final.
             net::Response response;
             response.status = 403;
             return response;
           }(),
           "<html>", "us-east-1"),
       true, DelayClass::Ordinary},
      {"validation", validationError({{ParamFault::Kind::MinLength, "GetObjectInput", "Bucket", 1}}), false,
       DelayClass::Ordinary},
      {"missing region", missingRegionError(), false, DelayClass::Ordinary},
      {"empty credentials", emptyCredentialsError(), false, DelayClass::Ordinary},
      {"canceled code", clientError("RequestCanceled", "request context canceled"), false, DelayClass::Ordinary},
      {"not an S3 error", no_kind, false, DelayClass::Ordinary},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRetryable(c.error), c.retry);
    // With no retry done yet, the limit cannot interfere, so the decision must agree with
    // isRetryable.
    const RetryDecision decision = decideRetry(c.error, 0, 0.5);
    EXPECT_EQ(decision.retry, c.retry);
    if (c.retry) {
      EXPECT_EQ(delayClass(c.error), c.delay_class);
    }
  }
}

// The count passed in is of retries already made: 0, 1 and 2 permit another, 3 does not. Together
// with the first attempt that makes four.
TEST(Retry, AtMostThreeRetries) {
  const base::Error error = answer(500);
  for (int done = 0; done < kMaxRetries; ++done) EXPECT_TRUE(decideRetry(error, done, 0.0).retry) << done;
  EXPECT_FALSE(decideRetry(error, kMaxRetries, 0.0).retry);
  // The loop follows the constant, but tables and reply scripts elsewhere are written for three
  // retries, so a changed value has to show here.
  EXPECT_EQ(kMaxRetries, 3);
}

// The wait is base * 2^n * (1 + jitter), plus Retry-After where it applies. For the 503 with "2",
// the third wait runs from 2 s + 2 s = 4 s to just under 6 s.
TEST(Retry, DelayBoundsDoubleEachRetry) {
  const struct {
    base::Error error;
    std::chrono::nanoseconds base[3];  // the jittered part at jitter 0; just under twice it near jitter 1
    std::chrono::seconds after;        // Retry-After added on top
  } kCases[] = {
      {answer(500), {30ms, 60ms, 120ms}, 0s},
      {answer(503), {500ms, 1s, 2s}, 0s},
      {answer(503, "SlowDown", 2), {500ms, 1s, 2s}, 2s},
      {answer(429, "", 1), {500ms, 1s, 2s}, 1s},
      {answer(502, "", 2), {500ms, 1s, 2s}, 0s},            // not for 502
      {answer(400, "Throttling", 2), {500ms, 1s, 2s}, 0s},  // nor without a 429/503 status
      {answer(500, "", 2), {30ms, 60ms, 120ms}, 0s},        // nor in the ordinary class
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.text());
    // The index runs into an array of three, so the limit must not grow without more entries in
    // each row.
    for (int n = 0; n < kMaxRetries; ++n) {
      SCOPED_TRACE(n);
      const RetryDecision low = decideRetry(c.error, n, 0.0);
      // Just below 1, the top of the jitter range. On the largest base, 2 s, the shortfall is 2
      // microseconds, well inside the 1 ms allowed below.
      const RetryDecision high = decideRetry(c.error, n, 0.999999);
      ASSERT_TRUE(low.retry);
      EXPECT_EQ(low.delay, c.after + c.base[n]);
      EXPECT_LT(high.delay, c.after + 2 * c.base[n]);
      EXPECT_GT(high.delay, c.after + 2 * c.base[n] - 1ms);
    }
  }
}

// Once the cap applies, the wait is 150 s * (1 + jitter), so it stays under 300 s: 150 s at jitter
// 0 and 225 s at 0.5.
TEST(Retry, LongDelaysAreCapped) {
  EXPECT_EQ(retryDelay(DelayClass::Throttle, 9, 0.0), 256s);   // 2^9 * 0.5 s: under the cap
  EXPECT_EQ(retryDelay(DelayClass::Throttle, 10, 0.0), 150s);  // 512 s -> capped
  EXPECT_EQ(retryDelay(DelayClass::Throttle, 10, 0.5), 225s);
  // 2^1000 fits no integer type, so the cap has to take effect before the doubling can overflow.
  EXPECT_LT(retryDelay(DelayClass::Ordinary, 1000, 0.999999), 300s);
  EXPECT_EQ(retryDelay(DelayClass::Ordinary, 13, 0.0), 245760ms);  // 2^13 * 30 ms
}

}  // namespace
}  // namespace storage
