/*
 * Sends one action of an AWS JSON service as a signed POST and turns the answer into a JSON object
 * or a storage error. call() builds the request once, then hands runAttempts() two callbacks: one
 * signs an attempt, the other sends it and judges the answer. A non-2xx answer goes through
 * jsonServiceError(), which looks for a code in the header, then in a JSON or XML body, because
 * the retry policy decides by status and code.
 */
#include "storage/json_client.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "storage/attempts.h"
#include "storage/aws_error.h"
#include "storage/s3_client.h"
#include "storage/signer.h"

namespace storage {
namespace {

// "aws.protocoltests#FooError:http://internal..." -> "FooError".
std::string bareCode(std::string_view code) {
  if (const std::size_t colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (const std::size_t hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  return std::string(code);
}

// The first name that holds a string wins; a member of another type, such as null, is passed over
// as if absent. No match gives an empty string.
std::string textMember(const nlohmann::json& document, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto it = document.find(name);
    if (it != document.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// The document of an answer body, or nothing when it is not a JSON object.
std::optional<nlohmann::json> objectDocument(std::string_view body) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so the one check below covers both cases.
  nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  return document;
}

// Code and message of an XML <Error> element anywhere in body: some front
// ends answer a JSON-protocol request's authentication failure in the query
// protocol's XML form.
std::optional<std::pair<std::string, std::string>> xmlErrorFields(std::string_view body) {
  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  const pugi::xml_node error =
      document.find_node([](const pugi::xml_node& node) { return std::string_view(node.name()) == "Error"; });
  // Code must be present, but Message may be absent: pugixml reads the text of a missing child as
  // "".
  if (!error || !error.child("Code")) return std::nullopt;
  return std::pair<std::string, std::string>(error.child("Code").text().get(), error.child("Message").text().get());
}

}  // namespace

base::Error jsonServiceError(Service service, const net::Response& response, std::string_view body) {
  AwsFault fault;
  fault.service = service;
  fault.status = response.status;
  fault.request_id = response.headers.get("X-Amzn-RequestId");
  fault.retry_after_seconds = retryAfterSeconds(response);
  fault.code = bareCode(response.headers.get("X-Amzn-ErrorType"));
  if (const auto document = objectDocument(body)) {
    if (fault.code.empty()) fault.code = bareCode(textMember(*document, {"__type", "code"}));
    fault.message = textMember(*document, {"message", "Message"});
  } else if (auto fields = xmlErrorFields(body); fields && fault.code.empty()) {
    fault.code = std::move(fields->first);
    fault.message = std::move(fields->second);
  }
  if (fault.code.empty()) {
    const std::string_view phrase = net::reasonPhrase(response.status);
    fault.code = std::string(phrase);
    // The code loses its blanks while the message keeps them: "Service Unavailable" gives the code
    // "ServiceUnavailable".
    std::erase(fault.code, ' ');
    if (fault.message.empty()) fault.message = std::string(phrase);
  }
  fault.extra = fmt::format("status code: {}, request id: {}", fault.status, fault.request_id);
  return awsError(std::move(fault));
}

base::Error undecodableAnswer(std::string what) {
  return serializationError("failed to decode JSON response", base::makeError("JsonError", std::move(what)));
}

JsonClient::JsonClient(const Session& session, JsonService service, Endpoint endpoint, net::Client& client)
    : session_(session), service_(service), endpoint_(std::move(endpoint)), client_(&client) {}

Result<nlohmann::json> JsonClient::call(std::string_view action, const nlohmann::json& input,
                                        const AttemptBound& bound) const {
  if (endpoint_.error) return std::unexpected(*endpoint_.error);
  ASSIGN_OR_RETURN(net::Url url, net::Url::parse(fmt::format("https://{}/", endpoint_.host)));
  std::string body = input.dump();
  // Hash and Content-Length are both taken before the body is moved into the request. The hash is
  // computed once and signed again for each attempt, as the body does not change.
  const std::string payload_sha256 = sha256Hex(body);
  net::Request request;
  request.method = net::Method::Post;
  request.url = std::move(url);
  request.headers.set("User-Agent", session_.userAgent());
  request.headers.set("Content-Type", service_.content_type);
  request.headers.set("X-Amz-Target", fmt::format("{}.{}", service_.target_prefix, action));
  request.headers.set("Content-Length", std::to_string(body.size()));
  request.body = net::stringBody(std::move(body));
  const SigningScope scope{endpoint_.signing_region, service_.signing_name};

  const auto sign = [&](net::Request& attempt_request, std::chrono::sys_seconds at) {
    return signPlainRequest(attempt_request, session_.credentials(), scope, at, payload_sha256);
  };
  nlohmann::json answer;
  const auto send = [&](const net::Request& signed_request) -> AttemptStatus {
    // A fresh sink for each attempt keeps the bytes of a failed answer out of the next one.
    AnswerSink sink(nullptr, kMaxJsonBody, "JsonClientError");
    auto response = client_->send(signed_request, &sink);
    // If sending failed but the sink still holds an error answer, that answer replaces the failure
    // and is judged by its status below.
    if (!response && sink.cutErrorAnswer() != nullptr) response = *sink.cutErrorAnswer();
    if (!response) return std::unexpected(sendFailure(response.error(), sink.tooLong()));
    if (!isSuccess(response->status))
      return std::unexpected(AttemptFailure{jsonServiceError(service_.service, *response, sink.body())});
    // Without this case a blank body would fail to parse and turn a successful action into a
    // SerializationError.
    if (base::trimBlanks(sink.body()).empty()) {
      answer = nlohmann::json::object();
      return {};
    }
    if (auto document = objectDocument(sink.body())) {
      answer = std::move(*document);
      return {};
    }
    // The body is not quoted: a secret store's answer holds the secret.
    return std::unexpected(AttemptFailure{undecodableAnswer("answer body is not a JSON object")});
  };
  RETURN_IF_ERROR(runAttempts(session_, request, sign, send, bound));
  return answer;
}

}  // namespace storage
