#include "storage/aws_error.h"

#include <gtest/gtest.h>

#include <random>

#include "storage/json_client.h"

namespace storage {
namespace {

net::Response answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Response response;
  response.status = status;
  for (const auto& [name, value] : headers) response.headers.add(name, value);
  return response;
}

const std::vector<std::pair<std::string, std::string>> kIds = {{"X-Amz-Request-Id", "REQ1"}, {"X-Amz-Id-2", "HOST1"}};

TEST(S3Error, TextHasCodeMessageExtraAndCause) {
  AwsFault fault;
  fault.code = "Code";
  fault.message = "message";
  EXPECT_EQ(awsError(fault).text(), "Code: message");
  EXPECT_EQ(awsError(fault).type(), "AwsError");
  const base::Error with_cause = awsError(fault, base::makeError("X", "dial tcp: lookup h: no such host"));
  EXPECT_EQ(with_cause.text(), "Code: message\ncaused by: dial tcp: lookup h: no such host");
  ASSERT_NE(with_cause.cause(), nullptr);
  fault.status = 404;
  fault.extra = "status code: 404, request id: R, host id: H";
  EXPECT_EQ(awsError(fault).text(), "Code: message\n\tstatus code: 404, request id: R, host id: H");
  EXPECT_EQ(awsError(fault).type(), "RequestFailure");
  EXPECT_EQ(awsError(fault, base::makeError("X", "cause")).text(),
            "Code: message\n\tstatus code: 404, request id: R, host id: H\ncaused by: cause");
  EXPECT_EQ(awsFault(base::makeError("X", "y")), nullptr);
  EXPECT_EQ(faultCode(base::makeError("X", "y")), "");
}

TEST(S3Error, ServiceAnswers) {
  const struct {
    std::string_view name;
    net::Response response;
    std::string_view body;
    std::string_view text;
    bool has_cause;
  } kCases[] = {
      {"error document", answer(404, kIds),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key does "
       "not exist.</Message><Key>config.json</Key><RequestId>BODYREQ</RequestId><HostId>BODYHOST</HostId></Error>",
       "NoSuchKey: The specified key does not exist.\n\tstatus code: 404, request id: REQ1, host id: HOST1", false},
      {"ids only from the headers, as moto sends them", answer(403, {{"x-amzn-requestid", "R1"}}),
       "<Error><Code>AccessDenied</Code><Message>Access &amp; Denied</Message><RequestId>R2</RequestId>"
       "<HostId>H2</HostId></Error>",
       "AccessDenied: Access & Denied\n\tstatus code: 403, request id: R1, host id: ", false},
      {"X-Amzn-Requestid first", answer(500, {{"X-Amz-Request-Id", "B"}, {"X-Amzn-Requestid", "A"}}),
       "<Error><Code>InternalError</Code><Message>m</Message></Error>",
       "InternalError: m\n\tstatus code: 500, request id: A, host id: ", false},
      {"empty 403", answer(403, kIds), "", "Forbidden: Forbidden\n\tstatus code: 403, request id: REQ1, host id: HOST1",
       false},
      {"empty 404", answer(404), "", "NotFound: Not Found\n\tstatus code: 404, request id: , host id: ", false},
      {"blank body", answer(503), " \r\n",
       "ServiceUnavailable: Service Unavailable\n\tstatus code: 503, request id: , host id: ", false},
      {"document without a code", answer(400), "<Error><Message>no code</Message></Error>",
       "BadRequest: Bad Request\n\tstatus code: 400, request id: , host id: ", false},
      {"not XML", answer(500), "<html><body>Internal error</html>",
       "SerializationError: failed to unmarshal error message\n\tstatus code: 500, request id: , host id: \n"
       "caused by: XML syntax error on line 1: ",
       true},
      {"plain text", answer(502), "Bad Gateway",
       "SerializationError: failed to unmarshal error message\n\tstatus code: 502, request id: , host id: \n"
       "caused by: XML syntax error on line 1: ",
       true},
      {"another root element", answer(500), "<html><body>x</body></html>",
       "SerializationError: failed to unmarshal error message\n\tstatus code: 500, request id: , host id: \n"
       "caused by: expected element type <Error> but have <html>",
       true},
      {"301 with the bucket's region", answer(301, {{"x-amz-bucket-region", "eu-west-1"}}),
       "<Error><Code>PermanentRedirect</Code><Message>m</Message></Error>",
       "BucketRegionError: incorrect region, the bucket is not in 'us-east-1' region at endpoint '', bucket is in "
       "'eu-west-1' region\n\tstatus code: 301, request id: , host id: ",
       false},
      {"301 without it", answer(301), "",
       "BucketRegionError: incorrect region, the bucket is not in 'us-east-1' region at endpoint ''\n\tstatus code: "
       "301, request id: , host id: ",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error error = s3ServiceError(c.response, c.body, "us-east-1");
    // Whole texts, but for the wording of an XML parser's cause.
    EXPECT_EQ(c.has_cause ? error.text().substr(0, c.text.size()) : error.text(), c.text);
    EXPECT_EQ(error.type(), "RequestFailure");
    EXPECT_EQ(error.cause() != nullptr, c.has_cause);
    ASSERT_NE(awsFault(error), nullptr);
    EXPECT_EQ(awsFault(error)->status, c.response.status);
  }
}

TEST(S3Error, ACutDocumentIsClassifiedByTheCodeItStartsWith) {
  constexpr std::string_view kHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>";
  const struct {
    std::string_view name;
    std::string body;
    ErrorBody kept;
    std::string_view text;  // start of the error text
  } kCases[] = {
      {"cut in a later element", std::string(kHead) + "<Message>The signature</Message><CanonicalRequest>PUT /k\nhost:",
       ErrorBody::Cut, "SignatureDoesNotMatch: The signature\n\tstatus code: 403, request id: REQ1, host id: HOST1"},
      {"cut in the message", std::string(kHead) + "<Message>The sig", ErrorBody::Cut,
       "SignatureDoesNotMatch: \n\tstatus code: 403, request id: REQ1, host id: HOST1"},
      {"message first, cut after the code", "<Error><Message>m</Message><Code>AccessDenied</Code><Key>k",
       ErrorBody::Cut, "AccessDenied: m\n\tstatus code: 403"},
      {"cut in the code", "<Error><Code>SignatureDoes", ErrorBody::Cut,
       "SerializationError: failed to unmarshal error message\n\tstatus code: 403"},
      {"cut in another root", "<html><Code>AccessDenied</Code><p>", ErrorBody::Cut,
       "SerializationError: failed to unmarshal error message\n\tstatus code: 403"},
      {"the same bytes, whole", std::string(kHead) + "<Message>The signature</Message><CanonicalRequest>PUT",
       ErrorBody::Whole, "SerializationError: failed to unmarshal error message\n\tstatus code: 403"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error error = s3ServiceError(answer(403, kIds), c.body, "us-east-1", c.kept);
    EXPECT_TRUE(error.text().starts_with(c.text)) << error.text();
    EXPECT_EQ(error.cause() != nullptr, c.text.starts_with("SerializationError"));
    ASSERT_NE(awsFault(error), nullptr);
    EXPECT_EQ(awsFault(error)->status, 403);
  }
}

TEST(S3Error, RetryAfterIsKeptWhenAWholeNumberOf429Or503) {
  const struct {
    int status;
    std::string_view value;
    std::optional<int> want;
  } kCases[] = {
      {503, "2", 2},
      {429, "120", 120},
      {503, "0", 0},
      {503, "1.5", std::nullopt},
      {503, "-1", std::nullopt},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {503, "99999999999999", std::nullopt},
      {503, "", std::nullopt},
      {500, "2", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value));
    const base::Error error = s3ServiceError(answer(c.status, {{"Retry-After", std::string(c.value)}}), "", "r");
    EXPECT_EQ(awsFault(error)->retry_after_seconds, c.want);
  }
}

TEST(S3Error, MissingObjectIsA404AnswerOfS3Only) {
  EXPECT_TRUE(isMissingObject(s3ServiceError(answer(404, kIds), "<Error><Code>NoSuchKey</Code></Error>", "r")));
  EXPECT_TRUE(isMissingObject(s3ServiceError(answer(404), "", "r")));
  EXPECT_FALSE(isMissingObject(s3ServiceError(answer(403, kIds), "<Error><Code>AccessDenied</Code></Error>", "r")));
  EXPECT_FALSE(isMissingObject(requestError(base::makeError("TransportError", "connection refused"))));
  EXPECT_FALSE(isMissingObject(base::makeError("X", "404")));
  // A 404 of another service names that service and is no missing object.
  for (const Service service : {Service::Sqs, Service::SecretsManager, Service::Ssm}) {
    const base::Error other = jsonServiceError(service, answer(404, kIds), R"({"__type":"NotFound"})");
    ASSERT_NE(awsFault(other), nullptr);
    EXPECT_EQ(awsFault(other)->service, service);
    EXPECT_FALSE(isMissingObject(other)) << serviceName(service);
  }
  EXPECT_EQ(awsFault(s3ServiceError(answer(404), "", "r"))->service, Service::S3);
}

TEST(S3Error, ClientSideFailures) {
  const base::Error sent = requestError(base::makeError("UrlError", "Get \"https://h/k\": EOF"));
  EXPECT_EQ(sent.text(), "RequestError: send request failed\ncaused by: Get \"https://h/k\": EOF");
  ASSERT_NE(sent.cause(), nullptr);
  EXPECT_EQ(sent.cause()->type(), "UrlError");
  EXPECT_EQ(faultCode(sent), "RequestError");

  EXPECT_EQ(validationError({{ParamFault::Kind::Required, "GetObjectInput", "Bucket"},
                             {ParamFault::Kind::MinLength, "GetObjectInput", "Key", 1}})
                .text(),
            "InvalidParameter: 2 validation error(s) found.\n- missing required field, GetObjectInput.Bucket.\n"
            "- minimum field size of 1, GetObjectInput.Key.\n");
  EXPECT_EQ(missingRegionError().text(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(configurationError("client region does not match provided ARN region").text(),
            "ConfigurationError: client region does not match provided ARN region");
  EXPECT_EQ(awsFault(missingRegionError())->status, 0);
}

TEST(S3Error, ArbitraryBodiesNeverCrash) {
  std::mt19937 random(7);
  const std::string_view seeds[] = {"<Error><Code>A</Code><Message>B</Message></Error>", "<?xml", "<Error><Code>",
                                    "<!DOCTYPE x [<!ENTITY a \"&a;\">]><Error>&a;</Error>", "<Error><Code>\xff\xfe"};
  for (int round = 0; round < 2000; ++round) {
    std::string body(seeds[round % std::size(seeds)]);
    // cut, then splice random bytes in
    body.resize(random() % (body.size() + 1));
    const int extra = static_cast<int>(random() % 16);
    for (int i = 0; i < extra; ++i)
      body.insert(body.begin() + static_cast<std::ptrdiff_t>(random() % (body.size() + 1)),
                  static_cast<char>(random()));
    constexpr int kStatuses[] = {400, 403, 404, 409, 500, 503};
    const base::Error error = s3ServiceError(answer(kStatuses[random() % std::size(kStatuses)]), body, "r");
    ASSERT_NE(awsFault(error), nullptr);
    EXPECT_FALSE(awsFault(error)->code.empty()) << body;
  }
}

}  // namespace
}  // namespace storage
