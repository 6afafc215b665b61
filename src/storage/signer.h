// AWS Signature Version 4: one core (canonical request, string to sign,
// signing key) in two forms. The S3 form: service "s3", the URI path encoded
// once as sent (no second encoding, no dot-segment removal), the payload hash
// sent in X-Amz-Content-Sha256. The plain form, for the other services (the
// JSON-protocol ones: SQS, Secrets Manager, Systems Manager): the path's dot
// segments and empty segments removed and the path as sent encoded once more,
// the payload hash signed but not sent. Hand-written: the only packaged
// signers belong to the cloud SDKs this system does not use. Pure: the
// instant, the credentials and the payload hash are arguments.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"
#include "net/http.h"

namespace storage {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

using base::sha256Hex;
// Hex SHA-256 of the empty payload, sent for requests without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// RFC 3986 percent-encoding as SigV4 wants it: every byte but A-Z a-z 0-9
// "-" "." "_" "~" becomes %XX (upper-case hex); with Slash::Keep "/" stays.
enum class Slash { Keep, Encode };
[[nodiscard]] std::string uriEncode(std::string_view bytes, Slash slash);

enum class SigningForm { S3, Plain };

// Where a signature is valid: the region and the service's signing name
// ("s3", "sqs", "secretsmanager", "ssm").
struct SigningScope {
  std::string_view region;
  std::string_view service;
};

// The canonical request of SigV4 for request (its method, URL path and query,
// host and headers) and payload_sha256_hex, with the list of signed header
// names (lower case, sorted, joined by ";"). Signed: "host" and every header
// of the request except Authorization, User-Agent, X-Amzn-Trace-Id and the
// hop-by-hop fields a transport may add, drop or rewrite (Expect, Connection,
// Keep-Alive, Proxy-Connection, TE, Transfer-Encoding, Upgrade). The form
// decides only the canonical path.
struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};
[[nodiscard]] CanonicalRequest canonicalRequest(const net::Request& request, std::string_view payload_sha256_hex,
                                                SigningForm form);

// "20130524T000000Z" and "20130524" forms of an instant (UTC).
[[nodiscard]] std::string amzDate(std::chrono::sys_seconds at);
[[nodiscard]] std::string scopeDate(std::chrono::sys_seconds at);

// "AWS4-HMAC-SHA256\n<date>\n<date8>/<region>/<service>/aws4_request\n<hex sha256 of canonical>"
[[nodiscard]] std::string stringToSign(std::string_view canonical_request_text, const SigningScope& scope,
                                       std::chrono::sys_seconds at);
// HMAC chain "AWS4"+secret -> date8 -> region -> service -> "aws4_request".
[[nodiscard]] base::Sha256Digest signingKey(std::string_view secret_access_key, std::string_view date8,
                                            const SigningScope& scope);
// Hex HMAC of string_to_sign under the signing key.
[[nodiscard]] std::string signature(const base::Sha256Digest& signing_key, std::string_view string_to_sign);

// Signs request in place in the S3 form (service "s3"): sets X-Amz-Date,
// X-Amz-Content-Sha256 (the given hash), X-Amz-Security-Token (removed when
// the token is empty; else also named in credential_headers, so a redirect to
// another host drops it with Authorization) and Authorization, replacing any
// earlier values, so a retried request can be signed again. Fails with "EmptyStaticCreds" when the
// access key id or the secret is empty; the request is then left unchanged.
Status signRequest(net::Request& request, const Credentials& credentials, std::string_view region,
                   std::chrono::sys_seconds at, std::string_view payload_sha256_hex);
// The same in the plain form for scope's service: no X-Amz-Content-Sha256 is
// sent (an earlier one is removed); the hash is signed all the same.
Status signPlainRequest(net::Request& request, const Credentials& credentials, const SigningScope& scope,
                        std::chrono::sys_seconds at, std::string_view payload_sha256_hex);

}  // namespace storage
