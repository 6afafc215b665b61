// The records one invocation brings and yields, and running the handler on
// one of them. Shared by both host channels (Runtime API and RPC).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace host {

struct Deadline {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

struct InvocationRecord {
  std::string payload;
  std::string request_id;
  std::string xamzn_trace_id;
  Deadline deadline;
  std::string invoked_function_arn;
  std::string cognito_identity_id;
  std::string cognito_identity_pool_id;
  std::string client_context;  // JSON text, not yet decoded
};

struct StackFrame {
  std::string path;
  std::int32_t line = 0;
  std::string label;
};

struct ErrorRecord {
  std::string message;
  std::string type;
  std::vector<StackFrame> stack_trace;
  bool should_exit = false;
};

struct ResponseRecord {
  std::string payload;
  std::optional<ErrorRecord> error;
};

// A handler's success: the JSON document reported as the success payload,
// or none for "null" (a handler without a result value).
using SuccessDocument = std::optional<std::string>;

// What a handler returns: an error value, or success with its document. It
// converts from a Status, so a handler without a result value returns its
// Status as it is.
class HandlerOutcome {
 public:
  HandlerOutcome(Status status);                     // success reports "null"
  HandlerOutcome(Result<SuccessDocument> document);  // the document, not checked
  [[nodiscard]] const Result<SuccessDocument>& result() const { return result_; }

 private:
  Result<SuccessDocument> result_;
};

// The handler shape: the invocation as the host gave it in; an error value,
// or success with an optional document, out.
using Handler = std::function<HandlerOutcome(const InvocationRecord& invocation)>;

// The invocation's deadline as a point in time; none when the host sent zero,
// or one past the clock's range (the year 2262).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> invocationDeadline(
    const InvocationRecord& invocation);

// Runs one invocation: decodes the client context, sets _X_AMZN_TRACE_ID,
// calls the handler with the invocation, and turns its outcome (success with "null" or its document, an
// error value, or a base::Abort or other exception caught on this thread)
// into a response record.
// Once base::processStop() has begun it never returns: nothing more starts,
// and an outcome cut by the stop is not reported.
[[nodiscard]] ResponseRecord runInvocation(const InvocationRecord& invocation, const Handler& handler);

// The compact JSON error document the Runtime API receives: "errorMessage",
// "errorType", then "stackTrace" when there are frames; bytes that are not
// UTF-8 are replaced by U+FFFD. If encoding fails, the document of a
// "Runtime.SerializationError" carrying the encoder's error text is returned.
[[nodiscard]] std::string errorDocument(const ErrorRecord& error);

// errorDocument() with the encoder replaced, so tests can make it fail.
using ErrorEncoder = Result<std::string> (*)(const ErrorRecord& error);
[[nodiscard]] std::string errorDocumentForTest(const ErrorRecord& error, ErrorEncoder encoder);

}  // namespace host
