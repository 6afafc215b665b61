/*
 * Drives host::runInvocation with handlers that succeed, return an error value or throw, and
 * checks the ResponseRecord each outcome turns into. The fixture supplies an invocation and a
 * known trace id in the environment, so a test can see whether the run got far enough to replace
 * it. The remaining tests cover the conversion of the deadline to a time point and the JSON text
 * written for an ErrorRecord. Stack capture is installed once for the fixture, since one test
 * reads the frames of a thrown Abort.
 */
#include "host/invocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/env.h"
#include "base/error.h"
#include "host/stack_frames.h"

namespace {

// Kept out of line so that it has a stack frame of its own; the abort test looks for that frame by
// the label "abortingHandler".
[[gnu::noinline]] Status abortingHandler(const host::InvocationRecord&) {
  throw base::Abort(base::makeError("SessionError", "no session"));
}

class RunInvocation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host::installStackCapture(); }
  void SetUp() override {
    // The variable belongs to the whole process, so each test starts by putting back a known old
    // value. Finding "earlier" afterwards means the run never replaced it.
    base::env::set("_X_AMZN_TRACE_ID", "earlier");
    // Deliberately not JSON: the run must hand the payload on as text and not parse it.
    invocation_.payload = "not json {";
    invocation_.xamzn_trace_id = "Root=1-abc";
  }

  host::InvocationRecord invocation_;
  int calls_ = 0;
};

TEST_F(RunInvocation, ReportsSuccessAsNullAfterSettingTheTraceId) {
  std::string seen;
  const host::ResponseRecord response = host::runInvocation(invocation_, [&](const host::InvocationRecord&) -> Status {
    // Read inside the handler, because a read after the run could not show that the id was set
    // before the handler was called.
    seen = base::env::get("_X_AMZN_TRACE_ID");
    return base::ok();
  });
  EXPECT_EQ(seen, "Root=1-abc");
  EXPECT_EQ(response.payload, "null");
  EXPECT_FALSE(response.error);
}

TEST(InvocationDeadline, IsThePointInTimeTheHostSentOrNoneForZero) {
  using namespace std::chrono;
  host::InvocationRecord invocation;
  // Seconds and nanoseconds: 1700000003 s plus 250000000 ns is 1700000003250 ms, the value
  // expected below.
  invocation.deadline = {1700000003, 250000000};
  const auto at = host::invocationDeadline(invocation);
  ASSERT_TRUE(at);
  EXPECT_EQ(duration_cast<milliseconds>(at->time_since_epoch()).count(), 1700000003250);
  invocation.deadline = {};  // a host that sends none
  EXPECT_FALSE(host::invocationDeadline(invocation));
}

// The clock's nanoseconds end in 2262: a deadline past that must not wrap
// round into the past (every repository would be "not started").
TEST(InvocationDeadline, AFarOneIsNoneAndAPastOneStaysPast) {
  using namespace std::chrono;
  // A signed 64-bit count of nanoseconds reaches about 9.22e18. The year 2255 row is 9.0e12 ms, or
  // 9.0e18 ns, and still fits; the year 9999 row is about 2.5e20 ns and does not, so it must give
  // no deadline.
  const struct {
    std::string_view name;
    std::int64_t milliseconds;
    bool none;
  } kCases[] = {
      {"year 9999", 253402300799000, true},
      {"INT64_MAX ms", INT64_MAX, true},
      {"year 2255, in range", 9'000'000'000'000, false},
      {"before 1970", -5000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host::InvocationRecord invocation;
    // Splits milliseconds into whole seconds and leftover nanoseconds. Division truncates toward
    // zero, so -5000 becomes {-5, 0}, and INT64_MAX leaves 807 ms, which is 807000000 ns.
    invocation.deadline = {c.milliseconds / 1000, (c.milliseconds % 1000) * 1'000'000};
    const auto seen = host::invocationDeadline(invocation);
    if (c.none) {
      EXPECT_FALSE(seen);
      continue;
    }
    ASSERT_TRUE(seen);
    // A deadline before 1970 need not keep its exact value here; it only has to be no later than
    // the epoch, so that it still counts as past.
    if (c.milliseconds > 0)
      EXPECT_EQ(duration_cast<milliseconds>(seen->time_since_epoch()).count(), c.milliseconds);
    else
      EXPECT_LE(*seen, system_clock::time_point());
  }
}

TEST_F(RunInvocation, HandsTheHandlerItsInvocationAndReportsItsDocument) {
  invocation_.request_id = "req-7";
  std::string payload, request_id;
  const host::ResponseRecord response =
      host::runInvocation(invocation_, [&](const host::InvocationRecord& given) -> Result<host::SuccessDocument> {
        // Copied out through captured references, so the checks after the run see what the handler
        // was given.
        payload = given.payload;
        request_id = given.request_id;
        return R"({"batchItemFailures":[]})";
      });
  EXPECT_EQ(payload, "not json {");
  EXPECT_EQ(request_id, "req-7");
  EXPECT_FALSE(response.error);
  EXPECT_EQ(response.payload, R"({"batchItemFailures":[]})");

  // No document is "null"; an error wins over any document.
  EXPECT_EQ(host::runInvocation(
                invocation_, [](const host::InvocationRecord&) { return Result<host::SuccessDocument>(std::nullopt); })
                .payload,
            "null");
  const host::ResponseRecord failed = host::runInvocation(invocation_, [](const host::InvocationRecord&) {
    return Result<host::SuccessDocument>(std::unexpected(base::makeError("QueueEventError", "malformed")));
  });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->type, "QueueEventError");
  // A failure leaves the payload empty, unlike the "null" of a success without a document.
  EXPECT_EQ(failed.payload, "");
}

TEST_F(RunInvocation, ReportsAnErrorValueWithItsTextAndType) {
  const host::ResponseRecord response = host::runInvocation(invocation_, [](const host::InvocationRecord&) {
    return Status(std::unexpected(base::makeError("NoSuchKey", "NoSuchKey: missing")));
  });
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->message, "NoSuchKey: missing");
  EXPECT_EQ(response.error->type, "NoSuchKey");
  // An error the handler returns, rather than throws, carries no frames and does not ask the
  // process to exit.
  EXPECT_TRUE(response.error->stack_trace.empty());
  EXPECT_FALSE(response.error->should_exit);
}

TEST_F(RunInvocation, ReportsAnAbortWithItsFramesAndTheExitFlag) {
  const host::ResponseRecord response = host::runInvocation(invocation_, abortingHandler);
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->message, "no session");
  EXPECT_EQ(response.error->type, "SessionError");
  EXPECT_TRUE(response.error->should_exit);
  const auto& frames = response.error->stack_trace;
  EXPECT_LE(frames.size(), host::kMaxStackFrames);
  // Searches the frames instead of using a fixed index, because the frames of building the Abort
  // come before the handler's. The anonymous namespace is missing from the label, and the path
  // keeps only its last two components.
  EXPECT_TRUE(std::ranges::any_of(frames, [](const host::StackFrame& f) {
    return f.label == "abortingHandler" && f.path == "unit/host_invocation_test.cpp";
  }));
}

TEST_F(RunInvocation, ReportsAnyOtherExceptionAsAnAbortNamedByItsBareType) {
  // The namespace is dropped from the type name: std::runtime_error is reported as
  // "runtime_error", and its what() text becomes the message.
  const host::ResponseRecord thrown = host::runInvocation(
      invocation_, [](const host::InvocationRecord&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thrown.error);
  EXPECT_EQ(thrown.error->message, "boom");
  EXPECT_EQ(thrown.error->type, "runtime_error");
  EXPECT_TRUE(thrown.error->should_exit);

  // Throws a pointer, which is not derived from std::exception and so has no what(). The name
  // still comes out bare, without const, the asterisk or std::. The message is left unchecked.
  const host::ResponseRecord pointer =
      host::runInvocation(invocation_, [](const host::InvocationRecord&) -> Status { throw &typeid(int); });
  ASSERT_TRUE(pointer.error);
  EXPECT_EQ(pointer.error->type, "type_info");
  EXPECT_TRUE(pointer.error->should_exit);
}

TEST_F(RunInvocation, RefusesABadClientContextWithoutCallingTheHandler) {
  // The first text does not parse at all. The second is valid JSON, but its env holds the number 1
  // where the accepted context in the next test holds a string.
  for (const std::string_view context : {"not json", R"({"env":{"A":1}})"}) {
    SCOPED_TRACE(context);
    invocation_.client_context = context;
    const host::ResponseRecord response = host::runInvocation(invocation_, [&](const host::InvocationRecord&) {
      ++calls_;
      return base::ok();
    });
    // The counter is not reset between the two contexts, so zero after the second round covers
    // both.
    EXPECT_EQ(calls_, 0);
    ASSERT_TRUE(response.error);
    EXPECT_FALSE(response.error->message.empty());
    EXPECT_FALSE(response.error->should_exit);
    // The context is checked before the environment is touched, so a refused invocation leaves the
    // old trace id in place.
    EXPECT_EQ(base::env::get("_X_AMZN_TRACE_ID"), "earlier");
  }
}

TEST_F(RunInvocation, AcceptsAWellFormedClientContext) {
  // Null is allowed both for a member of Client and for custom as a whole.
  invocation_.client_context = R"({"Client":{"app_title":"t","installation_id":null},"env":{"A":"b"},"custom":null})";
  const host::ResponseRecord response = host::runInvocation(invocation_, [&](const host::InvocationRecord&) {
    ++calls_;
    return base::ok();
  });
  EXPECT_EQ(calls_, 1);
  EXPECT_FALSE(response.error);
}

TEST(ErrorDocument, WritesCompactOrderedJson) {
  const struct {
    std::string_view name;
    host::ErrorRecord record;
    std::string_view want;
  } kCases[] = {
      {"empty texts are still written", {}, R"({"errorMessage":"","errorType":""})"},
      {"the exit flag is never written", {"m", "T", {}, true}, R"({"errorMessage":"m","errorType":"T"})"},
      {"frames in order",
       {"no session", "SessionError", {{"host/runtime.cpp", 12, "startRuntime"}, {"src/main.cpp", -1, "main"}}, true},
       R"({"errorMessage":"no session","errorType":"SessionError","stackTrace":[)"
       R"({"path":"host/runtime.cpp","line":12,"label":"startRuntime"},{"path":"src/main.cpp","line":-1,"label":"main"}]})"},
      {"escapes", {"a \"q\"\n\t\x01/", "T", {}, false}, R"({"errorMessage":"a \"q\"\n\t\u0001/","errorType":"T"})"},
      {"invalid UTF-8 replaced",
       {"bad \xff\xfe end \xc3", "T\x80", {}, false},
       "{\"errorMessage\":\"bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\",\"errorType\":\"T\xef\xbf\xbd\"}"},
      {"UTF-8 kept", {"开始下载文件", "T", {}, false}, R"({"errorMessage":"开始下载文件","errorType":"T"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::errorDocument(c.record), c.want);
  }
}

TEST(ErrorDocument, FallsBackToASerializationErrorWhenEncodingFails) {
  // Stands in for the JSON encoder, to reach the fallback without needing a record that cannot be
  // encoded.
  const auto failing = [](const host::ErrorRecord&) -> Result<std::string> {
    return std::unexpected(base::makeError("EncodeError", "cannot encode"));
  };
  // The encoder's message replaces "m", but its type "EncodeError" is not used: the type is always
  // the fixed one. The frame and the original type "T" are lost.
  EXPECT_EQ(host::errorDocumentForTest({"m", "T", {{"p", 1, "l"}}, true}, failing),
            R"({"errorMessage":"cannot encode","errorType":"Runtime.SerializationError"})");
}

}  // namespace
