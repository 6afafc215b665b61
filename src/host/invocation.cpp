#include "host/invocation.h"

#include <algorithm>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "base/env.h"
#include "base/stop.h"
#include "host/client_context.h"
#include "host/stack_frames.h"

namespace host {
namespace {

constexpr std::string_view kSuccessPayload = "null";

ErrorRecord errorRecord(const base::Error& error) { return ErrorRecord{error.text(), error.type(), {}, false}; }

// The bare name of a type: no namespace or class qualifier, and for a
// pointer the type it points to.
std::string bareTypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  std::string name = type->name();
  int status = 0;
  if (char* text = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status); text != nullptr) {
    if (status == 0) name = text;
    std::free(text);
  }
  while (name.ends_with('*') || name.ends_with(' ')) name.pop_back();
  if (name.ends_with(" const")) name.resize(name.size() - 6);
  const std::string full = fullName(name);
  const auto dot = full.rfind('.');
  return dot == std::string::npos ? full : full.substr(dot + 1);
}

// An abort: the failure carries the stack of the thread it arose on.
ErrorRecord abortRecord(std::string message, std::string type, std::span<const std::uintptr_t> stack) {
  return ErrorRecord{std::move(message), std::move(type), stackFrames(stack), true};
}

Result<SuccessDocument> withoutDocument(Status status) {
  if (!status) return std::unexpected(std::move(status).error());
  return SuccessDocument();
}

}  // namespace

HandlerOutcome::HandlerOutcome(Status status) : result_(withoutDocument(std::move(status))) {}
HandlerOutcome::HandlerOutcome(Result<SuccessDocument> document) : result_(std::move(document)) {}

std::optional<std::chrono::system_clock::time_point> invocationDeadline(const InvocationRecord& invocation) {
  const Deadline& deadline = invocation.deadline;
  if (deadline.seconds == 0 && deadline.nanos == 0) return std::nullopt;
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits, up to the year 2262: a deadline
  // past that (year 9999, INT64_MAX milliseconds) would wrap round into the
  // past, so it is as good as none. One before 1970 is long past.
  constexpr std::int64_t kLastSecond = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (deadline.seconds > kLastSecond) return std::nullopt;
  if (deadline.seconds < 0) return system_clock::time_point();
  const std::int64_t nanos = std::clamp<std::int64_t>(deadline.nanos, 0, 999'999'999);
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(deadline.seconds) + nanoseconds(nanos)));
}

namespace {

ResponseRecord runHandler(const InvocationRecord& invocation, const Handler& handler) {
  try {
    if (!invocation.client_context.empty()) {
      if (const Status decoded = decodeClientContext(invocation.client_context); !decoded) {
        return ResponseRecord{{}, errorRecord(decoded.error())};
      }
    }
    base::env::set("_X_AMZN_TRACE_ID", invocation.xamzn_trace_id);
    const HandlerOutcome outcome = handler(invocation);
    const Result<SuccessDocument>& result = outcome.result();
    if (!result) return ResponseRecord{{}, errorRecord(result.error())};
    return ResponseRecord{result->value_or(std::string(kSuccessPayload)), std::nullopt};
  } catch (const base::Abort& abort) {
    return ResponseRecord{{}, abortRecord(abort.error().text(), abort.error().type(), abort.stack())};
  } catch (const std::exception& failure) {
    // Any other exception ends the invocation the same way; its stack is
    // gone by now, so the trace starts at this catch.
    return ResponseRecord{{}, abortRecord(failure.what(), bareTypeName(&typeid(failure)), captureStack())};
  } catch (...) {
    const std::string type = bareTypeName(abi::__cxa_current_exception_type());
    return ResponseRecord{{}, abortRecord(type, type, captureStack())};
  }
}

}  // namespace

ResponseRecord runInvocation(const InvocationRecord& invocation, const Handler& handler) {
  // Once the process is stopping no invocation starts, and none that ran
  // into the stop is reported: its outcome would speak of work the stop
  // undid. The host learns of it from the process's end.
  base::processStop().holdIfStopping();
  ResponseRecord response = runHandler(invocation, handler);
  base::processStop().holdIfStopping();
  return response;
}

namespace {

Result<std::string> encodeErrorDocument(const ErrorRecord& error) {
  try {
    nlohmann::ordered_json document;
    document["errorMessage"] = error.message;
    document["errorType"] = error.type;
    if (!error.stack_trace.empty()) {
      auto& frames = document["stackTrace"] = nlohmann::ordered_json::array();
      for (const StackFrame& frame : error.stack_trace) {
        frames.push_back({{"path", frame.path}, {"line", frame.line}, {"label", frame.label}});
      }
    }
    // Texts that are not valid UTF-8 (a message quoting peer bytes) are sent
    // with U+FFFD in place of the bad bytes rather than failing the report.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& failure) {
    return std::unexpected(base::makeError("SerializationError", failure.what()));
  }
}

}  // namespace

namespace {

// When a record cannot be encoded, the host gets a record of the encoder's
// failure instead.
std::string documentOrFallback(const ErrorRecord& error, ErrorEncoder encoder) {
  Result<std::string> document = encoder(error);
  if (document) return std::move(*document);
  Result<std::string> fallback =
      encodeErrorDocument(ErrorRecord{document.error().text(), "Runtime.SerializationError", {}, false});
  if (fallback) return std::move(*fallback);
  return R"({"errorMessage":"","errorType":"Runtime.SerializationError"})";
}

}  // namespace

std::string errorDocument(const ErrorRecord& error) { return documentOrFallback(error, encodeErrorDocument); }

std::string errorDocumentForTest(const ErrorRecord& error, ErrorEncoder encoder) {
  return documentOrFallback(error, encoder);
}

}  // namespace host
