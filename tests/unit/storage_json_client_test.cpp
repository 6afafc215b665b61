/*
 * Drives the JSON-protocol client against scripted replies, so that requests, errors, waits and
 * time limits can be checked without a network. Each test queues its replies first, makes a call,
 * then reads back what the transport recorded; the replies are taken in order, one for each
 * attempt. The recorded requests pile up for the life of a transport, so later counts in a test
 * include the earlier calls. The policy for retries is real, and its jitter is fixed at 0.5, which
 * makes each wait an exact number. The test of the time bound builds its own world, because there
 * the waits have to move the clock.
 */
#include "storage/json_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "storage/aws_error.h"
#include "support/error_is.h"
#include "support/recording_world.h"
#include "support/scripted_transport.h"

namespace storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;
using testing_support::reply;

// A client over a scripted transport with a fixed clock, jitter 0.5 and the
// waits between attempts recorded, not slept.
class JsonClientTest : public ::testing::Test {
 protected:
  // The region goes both into the signing settings and into the endpoint, so a bad one reaches
  // both. Each call builds a new client, yet all of them share the fixture's world, transport and
  // recorded waits.
  JsonClient client(JsonService service, std::string_view region = "eu-west-1", std::string token = "") {
    SessionSettings settings;
    settings.credentials = Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)};
    settings.region = std::string(region);
    return JsonClient(Session(std::move(settings), world_), service, serviceEndpoint(service.signing_name, region),
                      http_);
  }

  // Members are initialised from top to bottom: delays_ and world_ refer into recording_, and
  // http_ is built over transport_, so each must stay below what it uses.
  testing_support::RecordingWorld recording_;
  std::vector<std::chrono::nanoseconds>& delays_ = recording_.delays;
  const base::World& world_ = recording_.world;
  testing_support::ScriptedTransport transport_;
  net::Client http_{transport_};
};

// The three services differ in target prefix, JSON version and host, and the signing name appears
// in the credential scope. One operation name serves for all, since the client just appends it to
// the prefix.
TEST_F(JsonClientTest, CallSendsOneSignedPostAndReturnsTheDocument) {
  const struct {
    JsonService service;
    std::string_view target, content_type, url;
  } kServices[] = {
      {kSqsService, "AmazonSQS.SendMessageBatch", "application/x-amz-json-1.0", "https://sqs.eu-west-1.amazonaws.com/"},
      {kSecretsManagerService, "secretsmanager.SendMessageBatch", "application/x-amz-json-1.1",
       "https://secretsmanager.eu-west-1.amazonaws.com/"},
      {kSsmService, "AmazonSSM.SendMessageBatch", "application/x-amz-json-1.1", "https://ssm.eu-west-1.amazonaws.com/"},
  };
  // The transport is shared by the rounds, which is why each round looks at the newest request.
  for (const auto& c : kServices) {
    SCOPED_TRACE(c.target);
    transport_.push(reply(200, {{"X-Amzn-RequestId", "r1"}}, R"({"Successful":[]})"));
    const auto answer = client(c.service, "eu-west-1", "session-token").call("SendMessageBatch", {{"QueueUrl", "q"}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, nlohmann::json({{"Successful", nlohmann::json::array()}}));

    const auto sent = transport_.sent().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, c.url);
    EXPECT_EQ(sent.body, R"({"QueueUrl":"q"})");
    EXPECT_EQ(sent.headers.get("X-Amz-Target"), c.target);
    EXPECT_EQ(sent.headers.get("Content-Type"), c.content_type);
    // The body {"QueueUrl":"q"} counts 1 + 10 + 1 + 3 + 1 = 16 bytes.
    EXPECT_EQ(sent.headers.get("Content-Length"), "16");
    EXPECT_EQ(sent.headers.get("X-Amz-Security-Token"), "session-token");
    // The payload hash is not sent as a header here, and so it is also missing from the signed
    // names below.
    EXPECT_FALSE(sent.headers.has("X-Amz-Content-Sha256"));
    // Just the part before the signature value is compared. The day comes from the fixed clock,
    // and the signed names must be in alphabetical order, with the session token among them.
    EXPECT_TRUE(sent.headers.get("Authorization")
                    .starts_with(fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/eu-west-1/{}/"
                                             "aws4_request, SignedHeaders=content-length;content-type;host;x-amz-date;"
                                             "x-amz-security-token;x-amz-target, Signature=",
                                             c.service.signing_name)))
        << sent.headers.get("Authorization");
  }
}

// The code is taken from the error header if there is one, else from the body, where a prefix up
// to "#" is dropped. With neither, code and message both fall back to the reason phrase of the
// status, as in "Forbidden: Forbidden". A code without a message leaves the message empty instead.
TEST(JsonServiceError, ReadsCodeMessageAndRequestIdInTheStorageErrorsForm) {
  const struct {
    int status;
    // The request id is given in two spellings of its header name, so the lookup has to ignore
    // case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body, want;
  } kCases[] = {
      {400,
       {{"X-Amzn-RequestId", "req-1"}},
       R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"The specified queue does not exist."})",
       "QueueDoesNotExist: The specified queue does not exist.\n\tstatus code: 400, request id: req-1"},
      {400,
       {{"x-amzn-requestid", "req-2"}},
       R"({"__type":"ResourceNotFoundException","Message":"Secrets Manager can't find the specified secret."})",
       "ResourceNotFoundException: Secrets Manager can't find the specified secret.\n\tstatus code: 400, request id: "
       "req-2"},
      // the header's code wins, without its suffix
      {400,
       {{"X-Amzn-ErrorType", "ParameterNotFound:http://internal.amazon.com/coral/com.amazonaws.ssm/"}},
       R"({"__type":"Other"})",
       "ParameterNotFound: \n\tstatus code: 400, request id: "},
      {403, {}, "", "Forbidden: Forbidden\n\tstatus code: 403, request id: "},
      {502, {}, "<html>bad gateway</html>", "BadGateway: Bad Gateway\n\tstatus code: 502, request id: "},
      {400, {}, R"(["not", "an", "object"])", "BadRequest: Bad Request\n\tstatus code: 400, request id: "},
      // an authentication failure in the query protocol's XML form
      {403,
       {{"X-Amzn-RequestId", "req-3"}},
       "<?xml version=\"1.0\"?><ErrorResponse><Errors><Error><Code>SignatureDoesNotMatch</Code><Message>The request "
       "signature we calculated does not match</Message><Type>Sender</Type></Error></Errors></ErrorResponse>",
       "SignatureDoesNotMatch: The request signature we calculated does not match\n\tstatus code: 403, request id: "
       "req-3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    net::Response response;
    response.status = c.status;
    for (const auto& [name, value] : c.headers) response.headers.add(name, value);
    // The service is just carried into the fault; it does not steer the parsing, so one value
    // serves for bodies of all three services.
    const base::Error error = jsonServiceError(Service::Ssm, response, c.body);
    EXPECT_EQ(error.text(), c.want);
    EXPECT_EQ(error.type(), "RequestFailure");
    // A null fault has to end the test here, because the next lines read through the pointer.
    ASSERT_NE(awsFault(error), nullptr);
    EXPECT_EQ(awsFault(error)->status, c.status);
    EXPECT_EQ(awsFault(error)->service, Service::Ssm);
  }
}

// Three attempts in one call: a plain server error, a throttling code under status 400, then
// success. The 400 shows that the code, not the status alone, decides on the retry.
TEST_F(JsonClientTest, RetriesByThePolicyAndStopsAtAFinalError) {
  transport_.push(reply(500, {}, R"({"__type":"InternalFailure"})"));
  transport_.push(reply(400, {}, R"({"__type":"ThrottlingException","message":"Rate exceeded"})"));
  transport_.push(reply(200, {}, ""));
  const auto answer = client(kSsmService).call("GetParameter", {{"Name", "n"}});
  ASSERT_TRUE(answer) << answer.error().text();
  // A 200 with an empty body counts as an empty object, not as a parse failure.
  EXPECT_EQ(*answer, nlohmann::json::object());
  EXPECT_EQ(transport_.sent().size(), 3u);
  // 30 ms * 1.5 for the 500, then 2 * 500 ms * 1.5 as throttling
  EXPECT_EQ(delays_, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(45),
                                                            std::chrono::seconds(1) + std::chrono::milliseconds(500)}));

  // The transport already holds three requests, so a total of four below means that the denied
  // call was tried once.
  transport_.push(reply(400, {}, R"({"__type":"AccessDeniedException","Message":"no"})"));
  const auto denied = client(kSsmService).call("GetParameter", {{"Name", "n"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(faultCode(denied.error()), "AccessDeniedException");
  EXPECT_EQ(transport_.sent().size(), 4u);
}

// A bounded call gives each attempt at most its own limit and what is left
// of the whole, waits for no retry that would end past the bound, and sends
// nothing once the bound has passed.
TEST(JsonClientBound, NoAttemptOrWaitRunsPastTheBound) {
  using namespace std::chrono_literals;
  // Both clock lambdas refer to this variable, so it has to outlive the world and the client.
  base::TimePoint now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
  std::vector<std::chrono::nanoseconds> delays;
  const base::World world{.now = [&now] { return now; },
                          .sleep =
                              [&](std::chrono::nanoseconds delay) {
                                // A wait is recorded and also moves the clock, so it uses up the
                                // bound just as a real sleep would.
                                delays.push_back(delay);
                                // The clock's tick may be coarser than a nanosecond, and then the
                                // conversion needs an explicit cast.
                                now += std::chrono::duration_cast<base::TimePoint::duration>(delay);
                              },
                          .jitter = [] { return 0.5; },
                          .trust_roots = {}};
  SessionSettings settings;
  settings.credentials = Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  settings.region = "eu-west-1";
  testing_support::ScriptedTransport transport;
  net::Client http(transport);
  const JsonClient secrets(Session(std::move(settings), world), kSecretsManagerService,
                           serviceEndpoint("secretsmanager", "eu-west-1"), http);
  // The last argument marks the failure as temporary, which makes it one the policy retries.
  const auto timeout = testing_support::transportFailure("net/http: request time limit of 60 ms exceeded",
                                                         net::TransportErrorKind::Timeout, true);
  // Four failures would feed the first attempt and all three retries, so stopping after two is the
  // work of the bound and not of an empty script.
  for (int i = 0; i < 4; ++i) transport.push(testing_support::failed(timeout));

  // The end is a point in time, the other limit a length. The scripted attempts take no clock
  // time, so the first gets min(60, 100) = 60 ms and the second min(60, 100 - 45) = 55 ms.
  const AttemptBound bound{.per_attempt = 60ms, .until = now + 100ms};
  const auto got = secrets.call("GetSecretValue", {{"SecretId", "s"}}, bound);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, ErrorIs("AwsError", "request time limit of 60 ms exceeded"));
  // 60 ms, then 45 ms of wait leave 55 ms; the next wait (90 ms) would pass the bound.
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].time_limit, 60ms);
  EXPECT_EQ(sent[1].time_limit, 55ms);
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{45ms}));

  // The clock now stands 45 ms after the start. An end equal to the present leaves no time, so the
  // call fails before it sends, and the count stays at two.
  const auto late = secrets.call("GetSecretValue", {{"SecretId", "s"}}, AttemptBound{.per_attempt = 0ms, .until = now});
  ASSERT_FALSE(late);
  EXPECT_EQ(faultCode(late.error()), "RequestError");
  EXPECT_THAT(late, ErrorIs("AwsError", "no time left"));
  EXPECT_EQ(transport.sent().size(), 2u);
}

// An empty region and one with a space in it fail with different codes, both before anything is
// sent.
TEST_F(JsonClientTest, FailsUnsentOnABadEndpointAndNeverQuotesAnAnswerBody) {
  const auto unsent = client(kSqsService, "").call("SendMessageBatch", nlohmann::json::object());
  ASSERT_FALSE(unsent);
  EXPECT_EQ(faultCode(unsent.error()), "MissingRegion");
  const auto bad_region = client(kSqsService, "eu west").call("SendMessageBatch", nlohmann::json::object());
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(faultCode(bad_region.error()), "InvalidRegion");
  EXPECT_TRUE(transport_.sent().empty());

  // A JSON string is valid JSON but not an object. Four copies feed all four attempts, so none is
  // left over for the next call.
  for (int i = 0; i < 4; ++i) transport_.push(reply(200, {}, R"("s3cr3t-value")"));
  const auto not_object = client(kSecretsManagerService).call("GetSecretValue", {{"SecretId", "s"}});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(faultCode(not_object.error()), "SerializationError");
  // The answer may hold a secret, so the error text must not repeat any of it.
  EXPECT_THAT(not_object.error().text(), Not(HasSubstr("s3cr3t")));

  // One byte over the cap makes this attempt fail, and the next reply then succeeds. The other two
  // are spare.
  transport_.push(reply(200, {}, std::string(kMaxJsonBody + 1, ' ')));
  for (int i = 0; i < 3; ++i) transport_.push(reply(200, {}, "{}"));
  const auto too_long = client(kSecretsManagerService).call("GetSecretValue", {{"SecretId", "s"}});
  EXPECT_TRUE(too_long) << too_long.error().text();  // the long answer was retried
}

}  // namespace
}  // namespace storage
