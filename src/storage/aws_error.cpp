/*
 * Builds the storage errors from an AwsFault and reads them back. The makers fill a fault, then
 * hand it to awsError(), which renders the text, picks the type from the status and stores the
 * fault as the detail of a base::Error. Failures of the client go through clientFault(), so they
 * keep status 0; an S3 answer goes through s3ServiceError(), which takes ids from the headers and
 * code and message from the body. The predicates go the other way, from the stored fault to its
 * fields, so the rendered text is never parsed.
 */
#include "storage/aws_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

namespace storage {
namespace {

constexpr std::string_view kServiceType = "RequestFailure";
constexpr std::string_view kClientType = "AwsError";

// The cause's whole text is appended, so a cause that was itself made here brings its own "caused
// by" lines and the chain reads outermost first.
std::string renderText(const AwsFault& fault, const base::Error* cause) {
  std::string text = fmt::format("{}: {}", fault.code, fault.message);
  if (!fault.extra.empty()) text += fmt::format("\n\t{}", fault.extra);
  if (cause != nullptr) text += fmt::format("\ncaused by: {}", cause->text());
  return text;
}

// The status decides, not the service: 404 gives "RequestFailure", 0 gives "AwsError".
std::string typeOf(const AwsFault& fault) { return std::string(fault.status != 0 ? kServiceType : kClientType); }

// Retry-After as a whole number of seconds; dates and fractions are ignored.
std::optional<int> wholeSeconds(std::string_view value) {
  // all_of is true for an empty range, hence the separate test for empty. The digits-only rule
  // also stops "-5", which from_chars would accept.
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int seconds = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (err != std::errc() || end != value.data() + value.size()) return std::nullopt;  // too large for int
  return seconds;
}

// Turns a reason phrase into a code: "Not Found" becomes "NotFound".
std::string withoutSpaces(std::string_view text) {
  std::string out(text);
  std::erase(out, ' ');
  return out;
}

// Line (1-based) of a byte offset, for the XML syntax cause.
std::size_t lineOf(std::string_view body, std::ptrdiff_t offset) {
  // The clamp keeps the count inside body whatever offset the parser gives. For "<a>\n<b" and
  // offset 6, one newline lies before the offset, so the line is 2.
  const auto end = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, std::ssize(body)));
  return 1 + static_cast<std::size_t>(std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// Whether an element of a document cut short was read to its end: pugixml
// keeps the tree built before the cut, the element last opened included, so
// only one that something came after is known to be whole.
bool ended(const pugi::xml_node& element) { return element && element.next_sibling(); }

// A fault of the client itself: no answer, no extra line.
AwsFault clientFault(std::string code, std::string message) {
  // The defaults stay for service (None) and status (0), which is what gives these faults the type
  // "AwsError" and keeps isMissingObject() false for them.
  AwsFault fault;
  fault.code = std::move(code);
  fault.message = std::move(message);
  return fault;
}

}  // namespace

std::string_view serviceName(Service service) {
  switch (service) {
    case Service::S3: return "S3";
    case Service::Sqs: return "SQS";
    case Service::SecretsManager: return "Secrets Manager";
    case Service::Ssm: return "SSM";
    case Service::None: break;
  }
  return "";
}

// Carries no AwsFault, so it serves as a cause and has no fault code of its own.
base::Error xmlError(std::string text) { return base::makeError("XmlError", std::move(text)); }

base::Error awsError(AwsFault fault) {
  // Text and type are taken in statements of their own, before the fault is moved: arguments of
  // one call have no fixed order of evaluation, so they could otherwise be read from an emptied
  // fault.
  std::string text = renderText(fault, nullptr);
  std::string type = typeOf(fault);
  return base::Error(std::move(type), std::move(text), std::move(fault));
}

base::Error awsError(AwsFault fault, base::Error cause) {
  // renderText() only borrows the cause through a pointer, so it has to run before the cause is
  // moved into the new error.
  std::string text = renderText(fault, &cause);
  std::string type = typeOf(fault);
  return base::Error(std::move(type), std::move(text), std::move(fault), std::move(cause));
}

const AwsFault* awsFault(const base::Error& error) { return error.detail<AwsFault>(); }

// The view points into the fault's own string, so it must not be kept longer than that fault.
std::string_view faultCode(const base::Error& error) {
  const AwsFault* fault = awsFault(error);
  return fault != nullptr ? std::string_view(fault->code) : std::string_view();
}

// The code is not looked at, so "NoSuchKey" and "NoSuchBucket" both count when the status is 404.
bool isMissingObject(const base::Error& error) {
  const AwsFault* fault = awsFault(error);
  return fault != nullptr && fault->service == Service::S3 && fault->status == 404;
}

// Works in stages: headers first, then code and message from the redirect or the body, then the
// reason phrase if no code was found, and last the status line. A cause is set only when the body
// could not be understood.
base::Error s3ServiceError(const net::Response& response, std::string_view body, std::string_view region,
                           ErrorBody kept) {
  AwsFault fault;
  fault.service = Service::S3;
  fault.status = response.status;
  fault.request_id = response.headers.get("X-Amzn-Requestid");
  if (fault.request_id.empty()) fault.request_id = response.headers.get("X-Amz-Request-Id");
  fault.host_id = response.headers.get("X-Amz-Id-2");
  fault.retry_after_seconds = retryAfterSeconds(response);

  std::optional<base::Error> cause;
  const std::string_view phrase = net::reasonPhrase(response.status);
  // Tested before the body, so the body of a 301 is not parsed at all.
  if (response.status == 301) {
    // A redirect the HTTP client did not follow: S3 names the bucket's region.
    fault.code = "BucketRegionError";
    fault.message = fmt::format("incorrect region, the bucket is not in '{}' region at endpoint '{}'", region, "");
    if (const std::string actual = response.headers.get("x-amz-bucket-region"); !actual.empty())
      fault.message += fmt::format(", bucket is in '{}' region", actual);
  } else if (!body.empty()) {
    pugi::xml_document document;
    // load_buffer parses a copy, so body stays unchanged and lineOf() can still count in it. On a
    // syntax error the tree built so far remains, which the cut case below relies on.
    const pugi::xml_parse_result parsed =
        document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    const pugi::xml_node root = document.document_element();
    // A blank body counts as empty; any other body without an element (plain
    // text, a lone declaration or comment) is not an XML document.
    const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // Must come before the general syntax-error branch, which would claim every cut body. With
    // "<Error><Code>SlowDown</Code><Message>Red", Code has a sibling after it and is taken, while
    // Message has none and the message stays empty.
    if (!parsed && kept == ErrorBody::Cut && std::string_view(root.name()) == "Error" && ended(root.child("Code"))) {
      fault.code = root.child("Code").text().get();
      if (ended(root.child("Message"))) fault.message = root.child("Message").text().get();
    } else if (!parsed && !(blank && parsed.status == pugi::status_no_document_element)) {
      // Plain text lands here too: pugixml finds no document element, but the body is not blank. A
      // blank body passes all the branches and takes the reason phrase below.
      cause =
          xmlError(fmt::format("XML syntax error on line {}: {}", lineOf(body, parsed.offset), parsed.description()));
    } else if (root && std::string_view(root.name()) != "Error") {
      // Well-formed but foreign, such as an HTML page from something in between: a root of <html>
      // is named in the cause.
      cause = xmlError(fmt::format("expected element type <Error> but have <{}>", root.name()));
    } else if (root) {
      // A missing child yields a null node whose text is "", so a document without Code leaves the
      // code empty for the fallback below.
      fault.code = root.child("Code").text().get();
      fault.message = root.child("Message").text().get();
    }
    // Setting a code here also keeps the reason-phrase fallback from running and hiding the parse
    // failure.
    if (cause) {
      fault.code = "SerializationError";
      fault.message = "failed to unmarshal error message";
    }
  }
  // Replaces the message as well, even one read from a document that had Message but no Code, so
  // that code and message agree.
  if (fault.code.empty()) {
    fault.code = withoutSpaces(phrase);
    fault.message = std::string(phrase);
  }
  fault.extra =
      fmt::format("status code: {}, request id: {}, host id: {}", fault.status, fault.request_id, fault.host_id);
  if (cause) return awsError(std::move(fault), std::move(*cause));
  return awsError(std::move(fault));
}

std::optional<int> retryAfterSeconds(const net::Response& response) {
  // On any other status the header is ignored, even when it holds a valid number.
  if (response.status != 429 && response.status != 503) return std::nullopt;
  return wholeSeconds(response.headers.get("Retry-After"));
}

// The status stays 0 because no answer arrived; the transport's error is kept whole as the cause.
base::Error requestError(base::Error transport_error) {
  return awsError(clientFault("RequestError", "send request failed"), std::move(transport_error));
}

base::Error serializationError(std::string message, base::Error cause) {
  return awsError(clientFault("SerializationError", std::move(message)), std::move(cause));
}

base::Error readError(std::string message, base::Error cause) {
  return awsError(clientFault("ReadError", std::move(message)), std::move(cause));
}

// Each line, the heading included, ends with a newline, so the message does too. A kind added
// without a case below would be counted in the heading but get no line.
base::Error validationError(const std::vector<ParamFault>& faults) {
  std::string message = fmt::format("{} validation error(s) found.\n", faults.size());
  for (const ParamFault& fault : faults) {
    switch (fault.kind) {
      case ParamFault::Kind::Required:
        message += fmt::format("- missing required field, {}.{}.\n", fault.context, fault.field);
        break;
      case ParamFault::Kind::MinLength:
        message += fmt::format("- minimum field size of {}, {}.{}.\n", fault.min, fault.context, fault.field);
        break;
    }
  }
  return clientError("InvalidParameter", std::move(message));
}

base::Error missingRegionError() { return clientError("MissingRegion", "could not find region configuration"); }

base::Error emptyCredentialsError() { return clientError("EmptyStaticCreds", "static credentials are empty"); }

// The common path for failures without a cause.
base::Error clientError(std::string code, std::string message) {
  return awsError(clientFault(std::move(code), std::move(message)));
}

base::Error configurationError(std::string message) { return clientError("ConfigurationError", std::move(message)); }

base::Error checksumMismatchError(std::string_view operation, std::string_view algorithm, std::string_view returned,
                                  std::string_view computed) {
  // isChecksumMismatch() compares with this same code, so the two literals must change together.
  return clientError("ChecksumMismatch", fmt::format("{} returned the {} checksum {}, the bytes sent have {}",
                                                     operation, algorithm, returned, computed));
}

// An error without a fault has the empty code and so compares false.
bool isChecksumMismatch(const base::Error& error) { return faultCode(error) == "ChecksumMismatch"; }

}  // namespace storage
