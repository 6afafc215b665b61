#include "storage/signer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "storage/aws_error.h"

namespace storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr std::chrono::sys_seconds kExampleTime = std::chrono::sys_days{2013y / 5 / 24};  // 20130524T000000Z

net::Request makeRequest(std::string method, std::string_view url,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request request;
  request.method = net::methodNamed(method).value();
  auto parsed = net::Url::parse(url);
  EXPECT_TRUE(parsed) << parsed.error().text();
  if (parsed) request.url = *parsed;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

// The single-chunk examples of Amazon S3's SigV4 documentation (bucket
// examplebucket, us-east-1, 20130524T000000Z).
struct Example {
  std::string_view name;
  std::string_view method;
  std::string_view url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload_sha256;
  std::string_view signed_headers;
  std::string_view signature;
};

const Example kExamples[] = {
    {"GetObject",
     "GET",
     "https://examplebucket.s3.amazonaws.com/test.txt",
     {{"Range", "bytes=0-9"}},
     kEmptyPayloadSha256,
     "host;range;x-amz-content-sha256;x-amz-date",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"PutObject",
     "PUT",
     "https://examplebucket.s3.amazonaws.com/test$file.text",
     {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
     "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"GetBucketLifecycle",
     "GET",
     "https://examplebucket.s3.amazonaws.com/?lifecycle",
     {},
     kEmptyPayloadSha256,
     "host;x-amz-content-sha256;x-amz-date",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"ListObjects",
     "GET",
     "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
     {},
     kEmptyPayloadSha256,
     "host;x-amz-content-sha256;x-amz-date",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

TEST(Signer, MatchesPublishedS3Examples) {
  for (const Example& example : kExamples) {
    SCOPED_TRACE(example.name);
    net::Request request = makeRequest(std::string(example.method), example.url, example.headers);
    ASSERT_TRUE(signRequest(request, kExampleCredentials, "us-east-1", kExampleTime, example.payload_sha256));
    EXPECT_EQ(request.headers.get("X-Amz-Date"), "20130524T000000Z");
    EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), example.payload_sha256);
    EXPECT_FALSE(request.headers.has("X-Amz-Security-Token"));
    EXPECT_EQ(request.headers.get("Authorization"),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          example.signed_headers, example.signature));
  }
}

TEST(Signer, ExposesTheIntermediateStepsOfTheGetObjectExample) {
  net::Request request = makeRequest("GET", "https://examplebucket.s3.amazonaws.com/test.txt",
                                     {{"Range", "bytes=0-9"},
                                      {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
                                      {"x-amz-date", "20130524T000000Z"}});
  const CanonicalRequest canonical = canonicalRequest(request, kEmptyPayloadSha256, SigningForm::S3);
  EXPECT_EQ(canonical.text,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string to_sign = stringToSign(canonical.text, {"us-east-1", "s3"}, kExampleTime);
  EXPECT_EQ(to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signature(signingKey(kExampleCredentials.secret_access_key, "20130524", {"us-east-1", "s3"}), to_sign),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(Signer, CanonicalFormOfPathQueryAndHeaders) {
  const struct {
    std::string_view url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view want_prefix;  // method, path, query, headers
  } kCases[] = {
      // encoded once: an escape as sent stays one escape, reserved bytes are escaped
      {"https://b.s3.amazonaws.com/a%20b/c%2Fd/%7e+!", {}, "GET\n/a%20b/c%2Fd/~%2B%21\n\nhost:b.s3.amazonaws.com\n"},
      {"https://b.s3.amazonaws.com", {}, "GET\n/\n\nhost:b.s3.amazonaws.com\n"},
      // no dot-segment removal and no merging of slashes (S3 keys may hold them)
      {"https://s3.amazonaws.com/bucket/./a//b/../c", {}, "GET\n/bucket/./a//b/../c\n\nhost:s3.amazonaws.com\n"},
      // sorted by name then value, names without "=" get one, values re-encoded
      {"https://h/?uploadId=x%2By&partNumber=10&acl&b=2&b=1&sp=a%20b*",
       {},
       "GET\n/\nacl=&b=1&b=2&partNumber=10&sp=a%20b%2A&uploadId=x%2By\nhost:h\n"},
      // a default port is not part of Host, another one is
      {"https://h:443/", {}, "GET\n/\n\nhost:h\n"},
      {"http://127.0.0.1:9000/", {}, "GET\n/\n\nhost:127.0.0.1:9000\n"},
      // names lower-cased and sorted, values trimmed, inner runs of blanks made one,
      // repeated fields joined in order; transport and tracing fields left out
      {"https://h/",
       {{"X-Meta", "  a   b  "},
        {"Content-MD5", "abc=="},
        {"x-meta", "c"},
        {"User-Agent", "ua"},
        {"X-Amzn-Trace-Id", "t"},
        {"Expect", "100-continue"},
        {"Content-Length", "5"},
        {"Authorization", "old"}},
       "GET\n/\n\ncontent-length:5\ncontent-md5:abc==\nhost:h\nx-meta:a b,c\n\n"
       "content-length;content-md5;host;x-meta\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const net::Request request = makeRequest("GET", c.url, c.headers);
    const CanonicalRequest canonical = canonicalRequest(request, kEmptyPayloadSha256, SigningForm::S3);
    EXPECT_EQ(canonical.text.substr(0, c.want_prefix.size()), c.want_prefix) << canonical.text;
  }
}

TEST(Signer, SessionTokenIsSentAndSignedOnlyWhenPresent) {
  net::Request request = makeRequest("GET", "https://b.s3.eu-west-1.amazonaws.com/k");
  Credentials credentials = kExampleCredentials;
  credentials.session_token = "token/with+chars=";
  ASSERT_TRUE(signRequest(request, credentials, "eu-west-1", kExampleTime, kEmptyPayloadSha256));
  EXPECT_EQ(request.headers.get("X-Amz-Security-Token"), "token/with+chars=");
  EXPECT_THAT(request.headers.get("Authorization"),
              HasSubstr("/20130524/eu-west-1/s3/aws4_request, SignedHeaders=host;"
                        "x-amz-content-sha256;x-amz-date;x-amz-security-token, "));

  // Signing again (a retry) replaces every value, a dropped token included.
  credentials.session_token.clear();
  ASSERT_TRUE(signRequest(request, credentials, "eu-west-1", kExampleTime + 1s, kEmptyPayloadSha256));
  EXPECT_FALSE(request.headers.has("X-Amz-Security-Token"));
  EXPECT_EQ(request.headers.values("Authorization").size(), 1U);
  EXPECT_EQ(request.headers.values("X-Amz-Date"), std::vector<std::string>{"20130524T000001Z"});
  EXPECT_THAT(request.headers.get("Authorization"), HasSubstr("SignedHeaders=host;x-amz-content-sha256;x-amz-date, "));
}

TEST(Signer, EmptyStaticCredentialsFailWithoutTouchingTheRequest) {
  for (const Credentials& credentials : {Credentials{"", "secret", "token"}, Credentials{"AKID", "", ""}}) {
    SCOPED_TRACE(credentials.access_key_id);
    net::Request request = makeRequest("GET", "https://b.s3.amazonaws.com/k");
    const Status signed_request = signRequest(request, credentials, "us-east-1", kExampleTime, kEmptyPayloadSha256);
    ASSERT_FALSE(signed_request);
    EXPECT_EQ(faultCode(signed_request.error()), "EmptyStaticCreds");
    EXPECT_EQ(signed_request.error().text(), "EmptyStaticCreds: static credentials are empty");
    EXPECT_TRUE(request.headers.entries().empty());
  }
}

// The published SigV4 test suite (service "service", us-east-1,
// 20150830T123600Z): the plain form that every service but S3 checks.
const Credentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
constexpr std::chrono::sys_seconds kSuiteTime = std::chrono::sys_days{2015y / 8 / 30} + 12h + 36min;
constexpr std::string_view kSuiteToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx"
    "7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9"
    "q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

TEST(Signer, PlainFormMatchesThePublishedTestSuite) {
  const struct {
    std::string_view name;
    std::string_view method;
    std::string_view url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::string_view token;
    std::string_view signed_headers;
    std::string_view signature;
  } kSuite[] = {
      {"get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "",
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "",
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       {},
       "",
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-relative-relative",
       "GET",
       "https://example.amazonaws.com/example1/example2/../..",
       {},
       "",
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-slash-dot-slash",
       "GET",
       "https://example.amazonaws.com/./",
       {},
       "",
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-header-value-trim",
       "GET",
       "https://example.amazonaws.com/",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-header-value-case",
       "POST",
       "https://example.amazonaws.com/",
       {{"My-Header1", "VALUE1"}},
       "",
       "",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded",
       "POST",
       "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "",
       kSuiteToken,
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const auto& c : kSuite) {
    SCOPED_TRACE(c.name);
    net::Request request = makeRequest(std::string(c.method), c.url, c.headers);
    Credentials credentials = kSuiteCredentials;
    credentials.session_token = c.token;
    ASSERT_TRUE(signPlainRequest(request, credentials, {"us-east-1", "service"}, kSuiteTime, sha256Hex(c.body)));
    EXPECT_EQ(request.headers.get("X-Amz-Date"), "20150830T123600Z");
    EXPECT_FALSE(request.headers.has("X-Amz-Content-Sha256"));
    EXPECT_EQ(request.headers.get("X-Amz-Security-Token"), c.token);
    EXPECT_EQ(request.headers.get("Authorization"),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          c.signed_headers, c.signature));
  }
}

TEST(Signer, FormsDifferOnlyInThePathAndThePayloadHeader) {
  const struct {
    std::string_view path;
    std::string_view s3, plain;
  } kPaths[] = {
      {"", "/", "/"},
      {"/", "/", "/"},
      {"/a%20b/c", "/a%20b/c", "/a%2520b/c"},  // the plain form encodes the path as sent again
      {"//a//b/", "//a//b/", "/a/b/"},
      {"/a/./b/../c", "/a/./b/../c", "/a/c"},
      {"/../..", "/../..", "/"},
      {"/-._~AZaz09", "/-._~AZaz09", "/-._~AZaz09"},
  };
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.path);
    const net::Request request = makeRequest("POST", fmt::format("https://h{}", c.path));
    EXPECT_TRUE(canonicalRequest(request, kEmptyPayloadSha256, SigningForm::S3)
                    .text.starts_with(fmt::format("POST\n{}\n", c.s3)));
    EXPECT_TRUE(canonicalRequest(request, kEmptyPayloadSha256, SigningForm::Plain)
                    .text.starts_with(fmt::format("POST\n{}\n", c.plain)));
  }

  // A request once signed in the S3 form and signed again in the plain form
  // keeps no payload header, and the scope names the service.
  net::Request request = makeRequest("POST", "https://sqs.eu-west-1.amazonaws.com/");
  ASSERT_TRUE(signRequest(request, kSuiteCredentials, "eu-west-1", kSuiteTime, kEmptyPayloadSha256));
  ASSERT_TRUE(signPlainRequest(request, kSuiteCredentials, {"eu-west-1", "sqs"}, kSuiteTime, kEmptyPayloadSha256));
  EXPECT_FALSE(request.headers.has("X-Amz-Content-Sha256"));
  EXPECT_TRUE(request.headers.get("Authorization")
                  .starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/sqs/aws4_request, "
                               "SignedHeaders=host;x-amz-date, "));
}

TEST(Signer, DateFormsAndEncoding) {
  const auto at = std::chrono::sys_days{2024y / 2 / 29} + 23h + 59min + 59s;
  EXPECT_EQ(amzDate(at), "20240229T235959Z");
  EXPECT_EQ(scopeDate(at), "20240229");
  EXPECT_EQ(uriEncode("owner/repo name/ü~*", Slash::Keep), "owner/repo%20name/%C3%BC~%2A");
  EXPECT_EQ(uriEncode("a/b=c", Slash::Encode), "a%2Fb%3Dc");
}

}  // namespace
}  // namespace storage
