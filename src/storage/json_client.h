// The AWS JSON protocol (1.0 and 1.1): one action per POST to the service's
// root, named by X-Amz-Target, its input and output JSON documents, signed in
// the plain SigV4 form for the service's signing name. It runs on the storage
// session: the same credentials, User-Agent, process-wide HTTP client (CA
// bundle, proxy) and retry policy as the S3 client. Hand-written: the only
// packaged clients of these services come with the cloud SDKs this system
// does not use.
//
// A client keeps nothing per request, so one client serves any number of
// threads at once. Nothing is logged; no request or answer body ever appears
// in an error text (a secret store's answer holds the secret).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "storage/attempts.h"
#include "storage/aws_error.h"
#include "storage/endpoints.h"
#include "storage/session.h"

namespace storage {

// Answers of these actions are small: SendMessageBatch's result of ten
// entries, a secret of at most 64 KiB, a parameter of at most 8 KiB.
inline constexpr std::size_t kMaxJsonBody = 1024 * 1024;

struct JsonService {
  Service service;                 // named in the errors of its answers
  std::string_view signing_name;   // the SigV4 scope's service, the host's first label
  std::string_view target_prefix;  // X-Amz-Target is "<prefix>.<Action>"
  std::string_view content_type;   // "application/x-amz-json-1.0" or "-1.1"
};
inline constexpr JsonService kSqsService{Service::Sqs, "sqs", "AmazonSQS", "application/x-amz-json-1.0"};
inline constexpr JsonService kSecretsManagerService{Service::SecretsManager, "secretsmanager", "secretsmanager",
                                                    "application/x-amz-json-1.1"};
inline constexpr JsonService kSsmService{Service::Ssm, "ssm", "AmazonSSM", "application/x-amz-json-1.1"};

// The failure for a non-2xx answer of service, in the storage errors' form: the code
// from the X-Amzn-ErrorType header, else the document's "__type" (or
// "code"), without a namespace before "#" or a suffix after ":"; the message
// from "message" or "Message"; the request id from X-Amzn-RequestId; the
// extra line "status code: N, request id: ID". A body that is not a JSON
// object but an XML document with an <Error> element gives that element's
// Code and Message. Without a code the reason phrase stands in, as for S3.
[[nodiscard]] base::Error jsonServiceError(Service service, const net::Response& response, std::string_view body);

// "SerializationError" "failed to decode JSON response" with the cause
// "JsonError" what: an answer that is not the document the action gives.
[[nodiscard]] base::Error undecodableAnswer(std::string what);

class JsonClient {
 public:
  // endpoint: the service's host and signing region (serviceEndpoint(), or
  // one taken from a queue URL); its error fails every call unsent. client
  // must outlive this client.
  JsonClient(const Session& session, JsonService service, Endpoint endpoint, net::Client& client);

  // Calls action with input (an object) and returns the answer's document
  // (an object; an empty 2xx body reads as {}). Retried by the retry policy,
  // signed afresh for each attempt. Errors: the endpoint's, the signer's,
  // "RequestError" (no answer), jsonServiceError() for a non-2xx answer, and
  // "SerializationError" for a 2xx body that is too long or not a JSON object.
  // bound limits the time its attempts take (none by default).
  Result<nlohmann::json> call(std::string_view action, const nlohmann::json& input,
                              const AttemptBound& bound = {}) const;

  [[nodiscard]] const Endpoint& endpoint() const { return endpoint_; }
  [[nodiscard]] const Session& session() const { return session_; }

 private:
  Session session_;
  JsonService service_;
  Endpoint endpoint_;
  net::Client* client_;
};

}  // namespace storage
