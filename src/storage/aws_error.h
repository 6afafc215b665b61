// Error values of the AWS services (S3, SQS, Secrets Manager, SSM) and of
// their clients: what an answer of a service (or a client itself) said,
// rendered as "CODE: MESSAGE", then "\n\tEXTRA" when there is an extra line,
// then "\ncaused by: CAUSE" when there is a cause. The fault names the service
// whose answer it is, so a predicate asks about one service only. Callers
// classify through awsFault() and the predicates, never by the text.
// Hand-written, like the clients: the packaged ones belong to the cloud SDKs
// this system does not use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace storage {

// Whose fault it is. None: no service's, the client's own (the same
// endpoints, signer and attempt loop serve every service).
enum class Service { None, S3, Sqs, SecretsManager, Ssm };
// "S3", "SQS", "Secrets Manager", "SSM"; "" for None.
[[nodiscard]] std::string_view serviceName(Service service);

struct AwsFault {
  Service service = Service::None;
  int status = 0;    // HTTP status of the answer; 0 when none was received
  std::string code;  // "NoSuchKey", "SlowDown", "RequestError", ...
  std::string message;
  std::string extra;  // "status code: %d, request id: %s, host id: %s" for answers
  std::string request_id;
  std::string host_id;
  std::optional<int> retry_after_seconds;  // a whole-number Retry-After header
};

// The one maker of these errors. Type names: "RequestFailure" for a fault
// with a status (an answer of the service), "AwsError" otherwise.
[[nodiscard]] base::Error awsError(AwsFault fault);
[[nodiscard]] base::Error awsError(AwsFault fault, base::Error cause);
// Null when error was not made by awsError().
[[nodiscard]] const AwsFault* awsFault(const base::Error& error);
// The fault's code, "" when error is not one of these errors.
[[nodiscard]] std::string_view faultCode(const base::Error& error);
// True when S3 answered 404: the object (or the bucket) does not exist. With
// no s3:ListBucket permission S3 answers a missing object with 403 instead,
// which this does not count; nor a 404 of any other service.
[[nodiscard]] bool isMissingObject(const base::Error& error);

// The failure for a non-2xx answer of S3: code and message from the <Error> document
// of body (pugixml); the request id from the X-Amzn-Requestid header, else
// X-Amz-Request-Id, and the host id from X-Amz-Id-2 (never from the body, so
// the status line reads the same whatever the document holds); an empty or
// blank body or a document without Code takes the standard reason phrase
// (spaces removed) as code and the phrase as message; any other body that is
// not well-formed XML (plain text included) gives "SerializationError"
// "failed to unmarshal error message"; a 301 gives "BucketRegionError" naming
// region (and the x-amz-bucket-region header when present). The extra line is
// always the status line. Never fails on arbitrary bytes.
//
// A body the caller cut at its read cap (kept == ErrorBody::Cut) no longer
// parses; it is still classified when its <Error> root's Code element ended
// within the part read (S3 sends Code and Message first): code from it, and
// the message from Message when that ended too, else empty. Otherwise it
// fails as any body that is not well-formed XML.
enum class ErrorBody { Whole, Cut };
[[nodiscard]] base::Error s3ServiceError(const net::Response& response, std::string_view body, std::string_view region,
                                         ErrorBody kept = ErrorBody::Whole);

// The whole-number seconds of the Retry-After header of a 429 or 503 answer;
// nothing for other answers, dates and fractions.
[[nodiscard]] std::optional<int> retryAfterSeconds(const net::Response& response);

// "RequestError" "send request failed", with the transport's error as cause.
[[nodiscard]] base::Error requestError(base::Error transport_error);
// "SerializationError" with a message of the caller's and a cause (an answer
// that could not be read or decoded).
[[nodiscard]] base::Error serializationError(std::string message, base::Error cause);
// "ReadError" with a message of the caller's and a cause (an answer body that
// failed part-way).
[[nodiscard]] base::Error readError(std::string message, base::Error cause);
// "XmlError": why an XML document could not be read (the cause of a
// SerializationError).
[[nodiscard]] base::Error xmlError(std::string text);

// One parameter fault of a request, as the validation lines word it.
struct ParamFault {
  enum class Kind { Required, MinLength };
  Kind kind = Kind::Required;
  std::string context;  // "GetObjectInput"
  std::string field;    // "Bucket"
  int min = 1;          // for MinLength
};
// "InvalidParameter": "%d validation error(s) found." and one line per fault,
// "- missing required field, GetObjectInput.Bucket." or
// "- minimum field size of 1, GetObjectInput.Key.".
[[nodiscard]] base::Error validationError(const std::vector<ParamFault>& faults);
// "MissingRegion" "could not find region configuration".
[[nodiscard]] base::Error missingRegionError();
// "EmptyStaticCreds" "static credentials are empty".
[[nodiscard]] base::Error emptyCredentialsError();
// A failure of the client itself (no answer): code and message only.
[[nodiscard]] base::Error clientError(std::string code, std::string message);
// "ChecksumMismatch": an answer named a checksum (ALGORITHM, Base64) other
// than the one computed of the bytes sent, so S3 holds other bytes than ours.
[[nodiscard]] base::Error checksumMismatchError(std::string_view operation, std::string_view algorithm,
                                                std::string_view returned, std::string_view computed);
[[nodiscard]] bool isChecksumMismatch(const base::Error& error);
// "ConfigurationError" with the given message (endpoint and ARN checks).
[[nodiscard]] base::Error configurationError(std::string message);

}  // namespace storage
