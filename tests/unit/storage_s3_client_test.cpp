/*
 * Checks the S3 client from the public calls down to the exact requests it sends, over scripted
 * replies and a clock that moves just when a wait is recorded. A test queues replies, calls an
 * operation and then compares URLs, headers, bodies, error texts and waits. The fixture's
 * transport keeps its requests for the whole test, so tests with several calls count from a
 * remembered size, while table tests that need a fresh count build a transport for each case. The
 * world stays shared even then, so recorded waits must be cleared between cases. Retries, signing,
 * checksums, listing and redirects are all exercised through the real client code.
 */
#include "storage/s3_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "storage/aws_error.h"
#include "storage/checksum.h"
#include "support/error_is.h"
#include "support/scripted_transport.h"

namespace storage {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;
using testing_support::Scripted;
using testing_support::transportFailure;

// The error document for a missing object. It has a Key element beside code and message, which
// must not show up in the error text.
constexpr std::string_view kNoSuchKey =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
    "<Message>The specified key does not exist.</Message><Key>config.json</Key></Error>";

using testing_support::failed;
// Adds defaults for headers and body, so that a bare status is enough for the many replies where
// nothing else matters.
Scripted answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  return testing_support::reply(status, std::move(headers), std::move(body));
}

// Returns a new value each time, so a test can break one field without touching another test's
// settings. The session token is empty, which means none is sent.
SessionSettings baseSettings() {
  SessionSettings settings;
  settings.credentials = Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  settings.region = "eu-west-1";
  return settings;
}

// A client over a scripted transport, a fixed clock that the (recorded, not
// slept) waits between attempts move forward, and a fixed jitter of 0.5.
class S3ClientTest : public ::testing::Test {
 protected:
  // Each client gets its own session but shares the fixture's world and connection. The extra text
  // ends up at the end of the User-Agent.
  S3Client client(SessionSettings settings = baseSettings(), std::string_view extra = {}) {
    return S3Client(Session(std::move(settings), world_), http_, extra);
  }

  // 03:04:05 on 2 January 2024, which the signing code turns into 20240102T030405Z. The
  // signature's scope uses the day alone, 20240102.
  base::TimePoint now_ = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{3} +
                         std::chrono::minutes{4} + std::chrono::seconds{5};
  std::vector<std::chrono::nanoseconds> delays_;
  // The lambdas reach the clock and the waits through this, so changes a test makes to now_ take
  // effect at once, and the fixture must not be copied or moved.
  const base::World world_{.now = [this] { return now_; },
                           .sleep =
                               [this](std::chrono::nanoseconds delay) {
                                 delays_.push_back(delay);
                                 // A system clock may tick more coarsely than nanoseconds, so the
                                 // conversion has to be explicit.
                                 now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
                               },
                           .jitter = [] { return 0.5; },
                           .trust_roots = {}};
  testing_support::ScriptedTransport transport_;
  net::Client http_{transport_};
};

TEST_F(S3ClientTest, GetObjectSendsASignedRequestAndReturnsTheBody) {
  transport_.push(answer(200, {{"ETag", "\"e\""}}, "{\"urls\":[]}"));
  const auto body = client(baseSettings(), "repomirror-upload/0.1").getObject("backups", "config.json");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "{\"urls\":[]}");

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://backups.s3.eu-west-1.amazonaws.com/config.json");
  const net::Headers& headers = sent[0].headers;
  // A request without a body is still signed over a payload hash, namely that of zero bytes.
  EXPECT_EQ(headers.get("X-Amz-Content-Sha256"), kEmptyPayloadSha256);
  EXPECT_EQ(headers.get("X-Amz-Date"), "20240102T030405Z");
  EXPECT_FALSE(headers.has("X-Amz-Security-Token"));
  EXPECT_FALSE(headers.has("Content-Length"));
  const std::string authorization = headers.get("Authorization");
  // The signature itself is left out of the comparison; what counts here is the scope and the
  // sorted list of signed names.
  EXPECT_TRUE(
      authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/eu-west-1/s3/aws4_request, "
                                "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="))
      << authorization;
  const std::string user_agent = headers.get("User-Agent");
  EXPECT_TRUE(user_agent.starts_with("repomirror-s3/")) << user_agent;
  // The caller's text comes last, after the bracket that closes the client's own part.
  EXPECT_TRUE(user_agent.ends_with(") repomirror-upload/0.1")) << user_agent;
  // The secret key goes into the computation of the signature and must not appear in the header
  // itself.
  EXPECT_THAT(authorization, Not(HasSubstr("wJalrXUtnFEMI")));
}

// Sending the token is not enough: it has to be among the signed headers as well, where sorting
// puts it right after the date.
TEST_F(S3ClientTest, SessionTokenIsSentAndSigned) {
  SessionSettings settings = baseSettings();
  settings.credentials.session_token = "TOKEN";
  transport_.push(answer(200));
  ASSERT_TRUE(client(settings).getObject("backups", "config.json"));
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("X-Amz-Security-Token"), "TOKEN");
  EXPECT_THAT(sent[0].headers.get("Authorization"), HasSubstr("x-amz-date;x-amz-security-token"));
}

// A plain lower-case bucket becomes part of the host name. One with a dot or an upper-case letter
// goes into the path instead, since a dot would not match a wildcard certificate and host names do
// not keep case. The region picks the host and the signing scope, even if it is an unknown one.
TEST_F(S3ClientTest, AddressesAndSignsForTheSessionRegion) {
  const struct {
    std::string_view region;
    // Matters for us-east-1, where it chooses between the host without a region and the one that
    // names it.
    UsEast1Endpoint us_east_1;
    std::string_view bucket, key, url, scope;
  } kCases[] = {
      {"eu-west-1", UsEast1Endpoint::Legacy, "backups", "a/b c+d.zip",
       "https://backups.s3.eu-west-1.amazonaws.com/a/b%20c%2Bd.zip", "/eu-west-1/s3/"},
      {"eu-west-1", UsEast1Endpoint::Legacy, "my.backups", "k", "https://s3.eu-west-1.amazonaws.com/my.backups/k",
       "/eu-west-1/s3/"},
      {"eu-west-1", UsEast1Endpoint::Legacy, "Backups", "k", "https://s3.eu-west-1.amazonaws.com/Backups/k",
       "/eu-west-1/s3/"},
      {"us-east-1", UsEast1Endpoint::Legacy, "backups", "k", "https://backups.s3.amazonaws.com/k", "/us-east-1/s3/"},
      {"us-east-1", UsEast1Endpoint::Regional, "backups", "k", "https://backups.s3.us-east-1.amazonaws.com/k",
       "/us-east-1/s3/"},
      {"mars-north-1", UsEast1Endpoint::Legacy, "backups", "k", "https://backups.s3.mars-north-1.amazonaws.com/k",
       "/mars-north-1/s3/"},
      {"cn-north-1", UsEast1Endpoint::Legacy, "backups", "k", "https://backups.s3.cn-north-1.amazonaws.com.cn/k",
       "/cn-north-1/s3/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    SessionSettings settings = baseSettings();
    settings.region = c.region;
    settings.us_east_1 = c.us_east_1;
    transport_.push(answer(200));
    // The requests of earlier rows are still recorded, so the row checks for exactly one more.
    const std::size_t before = transport_.sent().size();
    const auto body = client(settings).getObject(c.bucket, c.key);
    ASSERT_TRUE(body) << body.error().text();
    const auto sent = transport_.sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().url, c.url);
    EXPECT_THAT(sent.back().headers.get("Authorization"), HasSubstr(c.scope));
  }
}

// Several rows break two things at once, and the expected error shows which check runs first: a
// missing region, then the parameters, then the form of the region and the ARN.
TEST_F(S3ClientTest, InvalidRequestsFailUnsentInOrder) {
  SessionSettings no_region = baseSettings();
  no_region.region.clear();
  // An access key id or a secret that is empty on its own is enough for the credentials to count
  // as empty.
  SessionSettings no_key = baseSettings();
  no_key.credentials.access_key_id.clear();
  SessionSettings no_secret = baseSettings();
  no_secret.credentials.secret_access_key.clear();
  SessionSettings bad_region = baseSettings();
  bad_region.region = "eu west 1";
  const struct {
    std::string_view what;
    SessionSettings settings;
    // An empty text means that the row is compared by its code, InvalidRegion, instead of by the
    // whole message.
    std::string_view bucket, key, text;
  } kCases[] = {
      {"region before parameters", no_region, "", "", "MissingRegion: could not find region configuration"},
      {"empty bucket", baseSettings(), "", "config.json",
       "InvalidParameter: 1 validation error(s) found.\n- minimum field size of 1, GetObjectInput.Bucket.\n"},
      {"empty bucket and key", baseSettings(), "", "",
       "InvalidParameter: 2 validation error(s) found.\n- minimum field size of 1, GetObjectInput.Bucket.\n"
       "- minimum field size of 1, GetObjectInput.Key.\n"},
      {"parameters before the ARN", baseSettings(), "arn:aws-cn:s3:cn-north-1:123456789012:accesspoint/ap", "",
       "InvalidParameter: 1 validation error(s) found.\n- minimum field size of 1, GetObjectInput.Key.\n"},
      {"region that is no host label, after parameters", bad_region, "backups", "k", ""},
      {"ARN of another partition", baseSettings(), "arn:aws-cn:s3:cn-north-1:123456789012:accesspoint/ap", "k",
       "ConfigurationError: client partition does not match provided ARN partition"},
      {"ARN of another region", baseSettings(), "arn:aws:s3:us-west-2:123456789012:accesspoint/ap", "k",
       "ConfigurationError: client region does not match provided ARN region"},
      {"empty access key id", no_key, "backups", "k", "EmptyStaticCreds: static credentials are empty"},
      {"empty secret", no_secret, "backups", "k", "EmptyStaticCreds: static credentials are empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    transport_.push(answer(200));  // would be taken if anything were sent
    const auto body = client(c.settings).getObject(c.bucket, c.key);
    ASSERT_FALSE(body);
    // The row for the malformed region fixes the code but leaves the wording open; the other rows
    // fix every character.
    if (c.text.empty()) {
      EXPECT_EQ(faultCode(body.error()), "InvalidRegion") << body.error().text();
    } else {
      EXPECT_EQ(body.error().text(), c.text);
    }
    EXPECT_TRUE(transport_.sent().empty());
  }
  // These failures are final: not one of them led to a wait for another attempt.
  EXPECT_TRUE(delays_.empty());

  // An empty upload id is reported as a missing field, not as one below its minimum size. Replies
  // are still queued from the loop, so a request that slipped through would succeed and be
  // noticed.
  const auto part = client().uploadPart("backups", "k", "", 1, bytesPayload("x"));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().text(),
            "InvalidParameter: 1 validation error(s) found.\n- missing required field, UploadPartInput.UploadId.\n");
  EXPECT_TRUE(transport_.sent().empty());
}

// Code and message come from the document, status and both ids from the response. A 404 is final,
// so one attempt is made.
TEST_F(S3ClientTest, MissingKeyIsReturnedAtOnceWithTheStatusLine) {
  transport_.push(answer(404, {{"x-amz-request-id", "X"}, {"x-amz-id-2", "Y"}}, std::string(kNoSuchKey)));
  const auto body = client().getObject("backups", "config.json");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(),
            "NoSuchKey: The specified key does not exist.\n\tstatus code: 404, request id: X, host id: Y");
  ASSERT_NE(awsFault(body.error()), nullptr);
  EXPECT_EQ(awsFault(body.error())->status, 404);
  EXPECT_EQ(transport_.sent().size(), 1u);
}

// With jitter at 0.5 the ordinary waits are 45, 90 and 180 ms, each within its row's bounds. The
// 503 waits 2 s for Retry-After plus 500 ms * 1.5, so 2750 ms.
TEST_F(S3ClientTest, RetriesByThePolicyWithWaitsBetweenAttempts) {
  const Scripted reset = failed(transportFailure("connection reset by peer"));
  const Scripted fine = answer(200, {}, "ok");
  const struct {
    std::string_view what;
    std::vector<Scripted> script;
    // Counts the first attempt too, so a row has one wait fewer than attempts.
    std::size_t attempts;
    bool succeeds;
    std::vector<milliseconds> min_delays, max_delays;  // per wait, inclusive lower and exclusive upper bounds
  } kCases[] = {
      {"500 four times",
       {answer(500), answer(500), answer(500), answer(500)},
       4,
       false,
       {milliseconds(30), milliseconds(60), milliseconds(120)},
       {milliseconds(60), milliseconds(120), milliseconds(240)}},
      {"500 then success", {answer(500), fine}, 2, true, {milliseconds(30)}, {milliseconds(60)}},
      {"501 is final", {answer(501)}, 1, false, {}, {}},
      {"403 is final", {answer(403)}, 1, false, {}, {}},
      {"reset is retried", {reset, fine}, 2, true, {milliseconds(30)}, {milliseconds(60)}},
      {"503 with Retry-After",
       {answer(503, {{"Retry-After", "2"}}), fine},
       2,
       true,
       {milliseconds(2500)},
       {milliseconds(3000)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new transport for each row starts its request count at zero and drops replies that an
    // earlier row did not use.
    testing_support::ScriptedTransport transport;
    net::Client http(transport);
    for (const auto& answer : c.script) transport.push(answer);
    // The waits belong to the fixture and would otherwise carry over from the row before.
    delays_.clear();
    const auto body = S3Client(Session(baseSettings(), world_), http).getObject("backups", "config.json");
    EXPECT_EQ(static_cast<bool>(body), c.succeeds) << (body ? *body : body.error().text());
    EXPECT_EQ(transport.sent().size(), c.attempts);
    // The loop below indexes the bounds by wait, so differing sizes must end the test first.
    ASSERT_EQ(delays_.size(), c.min_delays.size());
    for (std::size_t i = 0; i < delays_.size(); ++i) {
      EXPECT_GE(delays_[i], c.min_delays[i]) << i;
      EXPECT_LT(delays_[i], c.max_delays[i]) << i;
    }
  }
}

// Three server errors are followed by a failure of another kind, so the text tells which attempt
// the returned error belongs to.
TEST_F(S3ClientTest, LastAttemptsErrorIsReturned) {
  transport_.push(answer(500));
  transport_.push(answer(500));
  transport_.push(answer(500));
  transport_.push(failed(transportFailure("connection refused", net::TransportErrorKind::Refused)));
  const auto body = client().getObject("backups", "config.json");
  ASSERT_FALSE(body);
  // The outer text names the failed send and the cause follows on a new line. The next check finds
  // the transport's own words in it.
  EXPECT_TRUE(body.error().text().starts_with("RequestError: send request failed\ncaused by: ")) << body.error().text();
  EXPECT_THAT(body, ErrorIs("AwsError", "connection refused"));
}

// Both attempts must carry the same body and digests but differ in date and signature. The same
// test also covers success with an unexpected body and an upload of zero bytes.
TEST_F(S3ClientTest, PutObjectSendsDigestsAndIsResignedWithItsBodyOnRetry) {
  // The payload computes its digests when it is built, so each attempt can send them without
  // reading the body again.
  Payload payload = bytesPayload("hello");
  EXPECT_EQ(payload.content_md5_base64, "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(payload.sha256_hex, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  payload.expect_continue = true;
  // The signed date has whole seconds. The clock goes from 5.990 s to 6.035 s over the 45 ms wait;
  // from 5.000 s both attempts would have had the same date.
  now_ += std::chrono::milliseconds(990);  // the first wait crosses into the next second
  transport_.push(answer(500));
  transport_.push(answer(200, {{"ETag", "\"5d41\""}, {"x-amz-version-id", "v1"}}));
  const auto put = client().putObject("backups", "o/r/20240102-030405.zip", payload);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->etag, "\"5d41\"");
  EXPECT_EQ(put->version_id, "v1");
  // The reply names no location, so the client gives back the object's own URL.
  EXPECT_EQ(put->location, "https://backups.s3.eu-west-1.amazonaws.com/o/r/20240102-030405.zip");

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  // The retry has to send the body from its start; a half-used one would show here as a wrong
  // body.
  for (const auto& request : sent) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, "hello");
    EXPECT_EQ(request.headers.get("Content-Length"), "5");
    EXPECT_EQ(request.headers.get("Content-MD5"), "XUFAKrxLKna5cZ2REBfFkg==");
    EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), payload.sha256_hex);
    EXPECT_EQ(request.headers.get("Expect"), "100-Continue");
  }
  // The clock moved during the wait: the retry carries a signature of its own.
  EXPECT_NE(sent[0].headers.get("X-Amz-Date"), sent[1].headers.get("X-Amz-Date"));
  EXPECT_NE(sent[0].headers.get("Authorization"), sent[1].headers.get("Authorization"));

  // A 2xx answer is a success whatever body it carries.
  transport_.push(answer(200, {{"ETag", "\"e\""}}, "<PutObjectResult/>"));
  // Two requests are recorded by now, so the check below is made against this count.
  const std::size_t before = transport_.sent().size();
  const auto with_body = client().putObject("backups", "k", bytesPayload("x"));
  ASSERT_TRUE(with_body) << with_body.error().text();
  EXPECT_EQ(with_body->etag, "\"e\"");
  EXPECT_EQ(transport_.sent().size(), before + 1);

  // An empty body: Content-Length 0 and no Expect.
  transport_.push(answer(200));
  ASSERT_TRUE(client().putObject("backups", "empty", bytesPayload("")));
  // The element is copied out of the returned list, so it stays valid after that list is gone.
  const auto empty = transport_.sent().back();
  EXPECT_EQ(empty.headers.get("Content-Length"), "0");
  EXPECT_FALSE(empty.headers.has("Expect"));
  EXPECT_EQ(empty.headers.get("X-Amz-Content-Sha256"), kEmptyPayloadSha256);
}

// Runs one upload through its four steps with one client: create, a part, complete, and an abort
// for the sake of its request. Each reply is queued just before its call, and the requests are
// compared together at the end.
TEST_F(S3ClientTest, MultipartOperationsSendTheirQueriesAndDocuments) {
  const S3Client s3 = client();
  transport_.push(answer(200, {},
                         "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>backups</Bucket><Key>k</Key>"
                         "<UploadId>up/1+x</UploadId></InitiateMultipartUploadResult>"));
  const auto upload_id = s3.createMultipartUpload("backups", "k");
  ASSERT_TRUE(upload_id) << upload_id.error().text();
  // The id holds a slash and a plus sign on purpose. It is returned as received and has to be
  // escaped when it goes into a query, as up%2F1%2Bx.
  EXPECT_EQ(*upload_id, "up/1+x");

  transport_.push(answer(200, {{"ETag", "\"p2\""}}));
  const auto etag = s3.uploadPart("backups", "k", *upload_id, 2, bytesPayload("part"));
  ASSERT_TRUE(etag) << etag.error().text();
  EXPECT_EQ(*etag, "\"p2\"");

  // S3 may send white space to keep the connection open while it joins the parts, so the parser
  // has to skip it before the document.
  transport_.push(answer(200, {},
                         "   \n<CompleteMultipartUploadResult><Location>https://backups/k</Location>"
                         "<ETag>\"all-2\"</ETag></CompleteMultipartUploadResult>"));
  // The empty third field means a part without a checksum, which leaves the checksum element out
  // of the document.
  const CompletedPart parts[] = {{1, "\"p1\"", {}}, {2, "\"p2\"", {}}};
  const auto completed = s3.completeMultipartUpload("backups", "k", *upload_id, parts);
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->etag, "\"all-2\"");
  EXPECT_EQ(completed->location, "https://backups/k");

  // A 204 has no body, and the abort must take that as success.
  transport_.push(answer(204));
  ASSERT_TRUE(s3.abortMultipartUpload("backups", "k", *upload_id));

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 4u);
  const std::string object = "https://backups.s3.eu-west-1.amazonaws.com/k";
  // A query name without a value is written with no equals sign.
  EXPECT_EQ(sent[0].method + " " + sent[0].url, "POST " + object + "?uploads");
  // Query names are in alphabetical order, as the signature needs them.
  EXPECT_EQ(sent[1].method + " " + sent[1].url, "PUT " + object + "?partNumber=2&uploadId=up%2F1%2Bx");
  EXPECT_EQ(sent[1].body, "part");
  EXPECT_EQ(sent[2].method + " " + sent[2].url, "POST " + object + "?uploadId=up%2F1%2Bx");
  // The quotes belong to the ETag and are kept, but they are escaped as XML text. Parts are listed
  // in the order given.
  EXPECT_EQ(sent[2].body,
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><ETag>&quot;p1&quot;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&quot;p2&quot;</ETag><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
  // The hash must be that of the document really sent, so it is computed from the recorded body.
  EXPECT_EQ(sent[2].headers.get("X-Amz-Content-Sha256"), base::sha256Hex(sent[2].body));
  EXPECT_EQ(sent[2].headers.get("Content-Type"), "application/xml");
  EXPECT_EQ(sent[3].method + " " + sent[3].url, "DELETE " + object + "?uploadId=up%2F1%2Bx");
}

// Object fields take the same path for a single upload and for the start of a multipart one, so
// both are checked with the same expectations.
TEST_F(S3ClientTest, ObjectFieldsAreSentAndSignedOrRefusedUnsent) {
  ObjectFields fields;
  fields.content_type = "application/json";
  // A name is sent after the prefix x-amz-meta-, so "x-2" becomes x-amz-meta-x-2. The space inside
  // the value has to survive.
  fields.metadata = {{"commit", "0a1b"}, {"x-2", "a b"}};
  transport_.push(answer(200, {{"ETag", "\"m\""}}));
  transport_.push(
      answer(200, {}, "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>"));
  ASSERT_TRUE(client().putObject("backups", "o/r/latest.json", bytesPayload("{}"), fields));
  ASSERT_TRUE(client().createMultipartUpload("backups", "o/r/1.zip", fields));
  for (const auto& request : transport_.sent()) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.headers.get("x-amz-meta-commit"), "0a1b");
    EXPECT_EQ(request.headers.get("x-amz-meta-x-2"), "a b");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    // The metadata names have to be signed too, in their sorted place after the date.
    EXPECT_THAT(request.headers.get("Authorization"),
                HasSubstr("content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-commit;x-amz-meta-x-2"));
  }

  // Names and values become header lines. A line break in a value would start a header of its own,
  // and a colon would end the name early, so both are refused. The last row has a value of 2048
  // bytes, the whole limit, and its one-byte name takes it over.
  const struct {
    std::string_view what;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string_view fragment;
  } kRefused[] = {
      {"upper case name", {{"Commit", "x"}}, R"(metadata "Commit": name must be)"},
      {"empty name", {{"", "x"}}, "name must be"},
      {"separator in the name", {{"a:b", "x"}}, "name must be"},
      {"line break in the value", {{"commit", "x\r\nx-amz-acl: public-read"}}, "value must be printable ASCII"},
      {"non-ASCII value", {{"commit", "caf\xc3\xa9"}}, "value must be printable ASCII"},
      {"too much", {{"a", std::string(kMaxMetadataBytes, 'x')}}, "more than 2048 bytes of metadata"},
  };
  // The two uploads above are already recorded; the refused ones must add nothing to them.
  const std::size_t before = transport_.sent().size();
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    ObjectFields bad;
    bad.metadata = c.metadata;
    const auto put = client().putObject("backups", "k", bytesPayload("x"), bad);
    ASSERT_FALSE(put);
    EXPECT_THAT(put, ErrorIs("AwsError", c.fragment));
    const auto create = client().createMultipartUpload("backups", "k", bad);
    ASSERT_FALSE(create);
    // Both operations have to refuse the same fields in the same words.
    EXPECT_EQ(create.error().text(), put.error().text());
  }
  EXPECT_EQ(transport_.sent().size(), before);
}

// S3 can answer 200 and still report a failure in the body. The text shows the 200 that was
// received, while the fault holds a 5xx status, which makes the policy retry.
TEST_F(S3ClientTest, CompletionFailingInsideA200IsRetried) {
  const struct {
    std::string_view what, body, text;
    // The status kept in the fault, not the one on the wire. 503 leads to throttle waits, 500 to
    // ordinary ones.
    int status;
  } kCases[] = {
      {"error document",
       "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>",
       "InternalError: We encountered an internal error.\n\tstatus code: 200, request id: R, host id: H", 503},
      {"empty body", "  \n",
       "SerializationError: empty response payload\n\tstatus code: 200, request id: R, host id: H", 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testing_support::ScriptedTransport transport;
    net::Client http(transport);
    // All four attempts get the same answer, so the call uses up its retries and returns the last
    // error.
    for (int i = 0; i < 4; ++i)
      transport.push(answer(200, {{"x-amz-request-id", "R"}, {"x-amz-id-2", "H"}}, std::string(c.body)));
    // Waits of the row before would spoil the count of three below.
    delays_.clear();
    const CompletedPart parts[] = {{1, "\"p1\"", {}}};
    const auto completed =
        S3Client(Session(baseSettings(), world_), http).completeMultipartUpload("backups", "k", "u", parts);
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().text(), c.text);
    ASSERT_NE(awsFault(completed.error()), nullptr);
    EXPECT_EQ(awsFault(completed.error())->status, c.status);
    EXPECT_EQ(transport.sent().size(), 4u);
    ASSERT_EQ(delays_.size(), 3u);
    // Throttle waits start at 500 ms, ordinary ones at 30 ms.
    EXPECT_EQ(delays_[0] >= milliseconds(500), c.status == 503);
  }
}

// A sink that refuses the body: its error comes back unchanged and unretried.
class RefusingSink final : public net::ResponseSink {
 public:
  // Asks for the body, since write would not be reached otherwise.
  Result<Read> begin(const net::Response&) override { return Read::Body; }
  // Fails on the first piece with a type that is not the client's own.
  Status write(std::string_view) override { return std::unexpected(base::makeError("DiskFull", "no space left")); }
};

// The caller has to see its own error type, not one wrapped as a storage error. The answer was a
// 200, so the failure lies on the receiving side and another request would not help.
TEST_F(S3ClientTest, StreamingGetObjectReturnsTheSinksOwnFailure) {
  transport_.push(answer(200, {}, "data"));
  RefusingSink sink;
  const Status got = client().getObject("backups", "config.json", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().type(), "DiskFull");
  EXPECT_EQ(transport_.sent().size(), 1u);
}

// A 307 keeps the method, so the client repeats the GET at the new address. The signature and the
// token may go along to the same host, but another host must get neither.
TEST_F(S3ClientTest, SessionTokenLeavesWithTheSignatureOnARedirectToAnotherHost) {
  SessionSettings settings = baseSettings();
  settings.credentials.session_token = "SESSION-TOKEN";
  const struct {
    std::string_view what, location;
    bool keeps_credentials;
  } kCases[] = {
      {"another host", "https://elsewhere.example.com/config.json", false},
      {"the same host", "https://backups.s3.eu-west-1.amazonaws.com/moved.json", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testing_support::ScriptedTransport transport;
    net::Client http(transport);
    transport.push(answer(307, {{"Location", std::string(c.location)}}));
    // The reply for the followed redirect; its success shows that the call goes on even without
    // credentials.
    transport.push(answer(200, {}, "{}"));
    const auto body = S3Client(Session(settings, world_), http).getObject("backups", "config.json");
    ASSERT_TRUE(body) << body.error().text();
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].headers.get("X-Amz-Security-Token"), "SESSION-TOKEN");
    EXPECT_EQ(sent[1].url, c.location);
    EXPECT_EQ(sent[1].headers.has("Authorization"), c.keeps_credentials);
    EXPECT_EQ(sent[1].headers.has("X-Amz-Security-Token"), c.keeps_credentials);
    EXPECT_EQ(sent[1].headers.get("X-Amz-Date"), sent[0].headers.get("X-Amz-Date"));  // the rest goes on unchanged
  }
}

// An error body is kept up to a cap. The code stands before the cut in each row, so it is still
// found; a message that is cut off has no closing tag and comes out empty.
TEST_F(S3ClientTest, LongErrorBodiesAreCutAndStillClassifiedByTheirCode) {
  // A long trailing element, and a message that alone passes the cap.
  const std::string long_tail = "<Error><Code>InvalidArgument</Code><Message>bad header</Message><ArgumentValue>" +
                                std::string(2 * kMaxErrorBody, 'v') + "</ArgumentValue></Error>";
  const std::string long_message =
      "<Error><Code>AccessDenied</Code><Message>" + std::string(2 * kMaxErrorBody, 'x') + "</Message></Error>";
  const struct {
    std::string_view what;
    int status;
    // A reference, so that the large texts are not copied into each row. The strings above have to
    // outlive the table.
    const std::string& body;
    // The last row delivers a body of twice the cap 8192 times over, far more than the client may
    // read.
    std::size_t repeat;  // an answer that goes on: its body again and again
    std::string_view text;
  } kCases[] = {
      {"long tail", 400, long_tail, 1, "InvalidArgument: bad header\n\tstatus code: 400, request id: , host id: "},
      {"long message", 403, long_message, 1, "AccessDenied: \n\tstatus code: 403, request id: , host id: "},
      {"never ends", 403, long_message, 8 * 1024, "AccessDenied: \n\tstatus code: 403, request id: , host id: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testing_support::ScriptedTransport transport;
    net::Client http(transport);
    // Enough replies for every attempt of the policy, so that a wrong retry would show up as a
    // higher count and not as an empty script.
    for (int i = 0; i < 4; ++i) {
      auto scripted = answer(c.status, {}, c.body);
      scripted.repeat = c.repeat;
      transport.push(scripted);
    }
    const auto body = S3Client(Session(baseSettings(), world_), http).getObject("backups", "config.json");
    ASSERT_FALSE(body);
    // The text must match in full, so no part of the long filler can have got into it.
    EXPECT_EQ(body.error().text(), c.text);
    // Classified by its code, the 4xx answer is final: one attempt, no retry.
    EXPECT_EQ(transport.sent().size(), 1u);
    // Dropped past the kept start, but read no further than the drain.
    EXPECT_LE(transport.delivered(), kMaxErrorDrain);
  }
}

// The same fields go into a single upload and into the start of a multipart one. Storage options
// must be equal in both, but the checksum headers differ, because at the start of a multipart
// upload there are no bytes to sum yet.
TEST_F(S3ClientTest, StorageOptionsAndChecksumsAreSentAndSigned) {
  ObjectFields fields;
  fields.storage_class = "GLACIER_IR";
  fields.server_side_encryption = "aws:kms";
  fields.kms_key_id = "arn:aws:kms:eu-west-1:123456789012:key/k-1";
  fields.bucket_key = true;
  // Already in query form, with the space escaped, and sent on without a second escaping.
  fields.tagging = "team=infra&cost%20centre=42";
  fields.lock_mode = "COMPLIANCE";
  fields.lock_retain_until = "2024-01-09T03:04:05Z";
  // Names just the algorithm, which is what the multipart start needs. The value for the single
  // upload travels in the payload below.
  fields.checksum = ChecksumAlgorithm::Crc32c;
  Payload payload = bytesPayload("123456789");
  payload.checksum = checksumOf(ChecksumAlgorithm::Crc32c, "123456789");
  // The reply repeats the checksum that was sent, since a differing one would make the call fail.
  transport_.push(answer(200, {{"ETag", "\"m\""}, {"x-amz-checksum-crc32c", "4waSgw=="}}));
  transport_.push(
      answer(200, {}, "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>"));
  ASSERT_TRUE(client().putObject("backups", "o/r/1.zip", payload, fields));
  ASSERT_TRUE(client().createMultipartUpload("backups", "o/r/1.zip", fields));
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    SCOPED_TRACE(request.method);
    const net::Headers& headers = request.headers;
    EXPECT_EQ(headers.get("x-amz-storage-class"), "GLACIER_IR");
    EXPECT_EQ(headers.get("x-amz-server-side-encryption"), "aws:kms");
    EXPECT_EQ(headers.get("x-amz-server-side-encryption-aws-kms-key-id"), fields.kms_key_id);
    EXPECT_EQ(headers.get("x-amz-server-side-encryption-bucket-key-enabled"), "true");
    EXPECT_EQ(headers.get("x-amz-tagging"), "team=infra&cost%20centre=42");
    EXPECT_EQ(headers.get("x-amz-object-lock-mode"), "COMPLIANCE");
    EXPECT_EQ(headers.get("x-amz-object-lock-retain-until-date"), "2024-01-09T03:04:05Z");
    const std::string authorization = headers.get("Authorization");
    // The semicolon ends the name, so that the longer encryption headers with the same beginning
    // cannot satisfy the check.
    for (const std::string_view name : {"x-amz-object-lock-mode", "x-amz-server-side-encryption;", "x-amz-tagging"})
      EXPECT_NE(authorization.find(name), std::string::npos) << name;
  }
  // The checksum of "123456789" is the CRC-32C check value 0xE3069283.
  EXPECT_EQ(sent[0].headers.get("x-amz-checksum-crc32c"), "4waSgw==");
  // The single upload names its algorithm under a header of its own and gives the value beside it.
  EXPECT_EQ(sent[0].headers.get("x-amz-sdk-checksum-algorithm"), "CRC32C");
  EXPECT_FALSE(sent[0].headers.has("x-amz-checksum-type"));
  // The start of the multipart upload declares algorithm and type but carries no value.
  EXPECT_EQ(sent[1].headers.get("x-amz-checksum-algorithm"), "CRC32C");
  EXPECT_EQ(sent[1].headers.get("x-amz-checksum-type"), "FULL_OBJECT");
  EXPECT_FALSE(sent[1].headers.has("x-amz-checksum-crc32c"));
}

// The CRC can be joined from the parts into the checksum of the whole object, and that value is
// sent. For SHA-256 it can't, so the request declares COMPOSITE and sends no value; the checksums
// of the parts are listed either way.
TEST_F(S3ClientTest, CompletionListsPartChecksumsAndSendsTheFullObjectOneOnly) {
  const struct {
    ChecksumAlgorithm algorithm;
    // An empty header name marks the row in which no value for the object may be sent.
    std::string_view element, value_header, type;
  } kCases[] = {{ChecksumAlgorithm::Crc64Nvme, "ChecksumCRC64NVME", "x-amz-checksum-crc64nvme", "FULL_OBJECT"},
                {ChecksumAlgorithm::Sha256, "ChecksumSHA256", "", "COMPOSITE"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    testing_support::ScriptedTransport transport;
    net::Client http(transport);
    const Checksum one = checksumOf(c.algorithm, "first");
    const Checksum two = checksumOf(c.algorithm, "second");
    const CompletedPart parts[] = {{1, "\"p1\"", one}, {2, "\"p2\"", two}};
    // Joined in part order. With the CRC a different order would give a different result.
    const std::string object = multipartChecksum(std::vector<Checksum>{one, two});
    transport.push(
        answer(200, {}, "<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>"));
    const auto completed =
        S3Client(Session(baseSettings(), world_), http)
            .completeMultipartUpload("backups", "k", "u", parts, ObjectChecksum{c.algorithm, object});
    ASSERT_TRUE(completed) << completed.error().text();  // no checksum in the result: taken
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The checksum stands before the ETag inside a part. Index 0 is used twice, for the opening
    // and the closing tag.
    EXPECT_NE(
        sent[0].body.find(fmt::format("<Part><{0}>{1}</{0}><ETag>&quot;p1&quot;</ETag>", c.element, one.base64())),
        std::string::npos)
        << sent[0].body;
    EXPECT_NE(sent[0].body.find(fmt::format("<{0}>{1}</{0}>", c.element, two.base64())), std::string::npos);
    EXPECT_EQ(sent[0].headers.get("x-amz-checksum-type"), c.type);
    if (!c.value_header.empty()) {
      EXPECT_EQ(sent[0].headers.get(std::string(c.value_header)), object);
    }
    // Holds in both rows: the first uses another algorithm, and the second must keep its composite
    // value out of the headers.
    EXPECT_FALSE(sent[0].headers.has("x-amz-checksum-sha256"));
  }
}

// A returned checksum other than ours fails at once, unretried; the same one,
// or none, is success.
TEST_F(S3ClientTest, AReturnedChecksumMustBeOurs) {
  Payload payload = bytesPayload("123456789");
  payload.checksum = checksumOf(ChecksumAlgorithm::Crc32c, "123456789");
  // Each use has its own transport with a single reply. A lambda that returns a value cannot use
  // an ASSERT macro, so the count is checked with EXPECT.
  const auto put = [&](std::vector<std::pair<std::string, std::string>> headers) {
    testing_support::ScriptedTransport transport;
    net::Client http(transport);
    transport.push(answer(200, std::move(headers)));
    auto result = S3Client(Session(baseSettings(), world_), http).putObject("backups", "k", payload);
    EXPECT_EQ(transport.sent().size(), 1u);
    return result;
  };
  EXPECT_TRUE(put({{"x-amz-checksum-crc32c", "4waSgw=="}}));
  // A reply without a checksum gives nothing to compare and counts as success.
  EXPECT_TRUE(put({}));
  // Well-formed base64 for four zero bytes, so the failure comes from the comparison and not from
  // decoding.
  const auto wrong = put({{"x-amz-checksum-crc32c", "AAAAAA=="}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(isChecksumMismatch(wrong.error()));
  EXPECT_EQ(wrong.error().text(),
            "ChecksumMismatch: PutObject returned the CRC32C checksum AAAAAA==, the bytes sent have 4waSgw==");

  // From here on the fixture's own transport is used, and it has recorded nothing so far.
  transport_.push(answer(200, {{"ETag", "\"p\""}, {"x-amz-checksum-crc32c", "AAAAAA=="}}));
  const auto part = client().uploadPart("backups", "k", "u", 1, payload);
  ASSERT_FALSE(part);
  EXPECT_TRUE(isChecksumMismatch(part.error()));

  // The part carries the right checksum, so the mismatch below can come just from the result
  // document.
  const CompletedPart parts[] = {{1, "\"p\"", payload.checksum}};
  transport_.push(answer(200, {},
                         "<CompleteMultipartUploadResult><ETag>\"e\"</ETag><ChecksumCRC32C>AAAAAA==</ChecksumCRC32C>"
                         "<ChecksumType>FULL_OBJECT</ChecksumType></CompleteMultipartUploadResult>"));
  const auto completed = client().completeMultipartUpload("backups", "k", "u", parts,
                                                          ObjectChecksum{ChecksumAlgorithm::Crc32c, "4waSgw=="});
  ASSERT_FALSE(completed);
  EXPECT_TRUE(isChecksumMismatch(completed.error()));
  // One request for the part and one for the completion: neither mismatch was retried.
  EXPECT_EQ(transport_.sent().size(), 2u);
}

// Four replies serve two calls: the first page, a failed attempt at the second, the second page,
// and the deletion. The listing returns the objects of both pages as one list in the order
// received.
TEST_F(S3ClientTest, ListObjectsFollowsContinuationTokensAndDeleteObjectDeletes) {
  transport_.push(answer(200, {},
                         "<ListBucketResult><Contents><Key>o/r/1.zip</Key><Size>10</Size></Contents>"
                         "<Contents><Key>o/r/2.zip</Key><Size>20</Size></Contents><IsTruncated>true</IsTruncated>"
                         "<NextContinuationToken>t/1=</NextContinuationToken></ListBucketResult>"));
  transport_.push(answer(500));  // a page's failure is retried like any other answer
  transport_.push(answer(200, {},
                         "<ListBucketResult><Contents><Key>o/r/latest.json</Key><Size>3</Size></Contents>"
                         "<IsTruncated>false</IsTruncated></ListBucketResult>"));
  transport_.push(answer(204));
  const S3Client s3 = client();
  const auto listed = s3.listObjects("backups", "o/r/");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> keys;
  // Key and size are joined into one string, so a single comparison covers both and the order.
  for (const ListedObject& object : *listed) keys.push_back(object.key + ":" + std::to_string(object.size));
  EXPECT_EQ(keys, (std::vector<std::string>{"o/r/1.zip:10", "o/r/2.zip:20", "o/r/latest.json:3"}));
  ASSERT_TRUE(s3.deleteObject("backups", "o/r/1.zip"));
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 4u);
  // A listing addresses the bucket itself, so the path is just a slash. Slashes in the prefix are
  // escaped in the query, while the deletion below keeps those in the object's path.
  EXPECT_EQ(sent[0].method + " " + sent[0].url,
            "GET https://backups.s3.eu-west-1.amazonaws.com/?list-type=2&prefix=o%2Fr%2F");
  // Index 1 is the attempt that got the 500; this is its retry and must still carry the token of
  // the first page.
  EXPECT_EQ(sent[2].url,
            "https://backups.s3.eu-west-1.amazonaws.com/?continuation-token=t%2F1%3D&list-type=2&prefix=o%2Fr%2F");
  EXPECT_EQ(sent[3].method + " " + sent[3].url, "DELETE https://backups.s3.eu-west-1.amazonaws.com/o/r/1.zip");

  // The page claims that more follows but gives no token to fetch it with. Ending there would pass
  // off a partial list as complete, so the call has to fail.
  transport_.push(answer(200, {}, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));
  for (int i = 0; i < 3; ++i)
    transport_.push(answer(200, {}, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));
  const auto broken = s3.listObjects("backups", "o/r/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(faultCode(broken.error()), "SerializationError");
}

}  // namespace
}  // namespace storage
