// The Runtime API mode: receive an invocation over plain HTTP from the host,
// run it, report its outcome, one invocation after the other. The client is
// the runtime's own (libcurl, one easy handle, so one kept-alive connection,
// on net/curl_easy's set-up and head reader), apart from the process-wide
// HTTP client the handler uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/invocation.h"

namespace host {

// Header fields of an answer in arrival order, values without surrounding
// blanks.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The first value of name (letter case ignored), or "" when absent.
[[nodiscard]] std::string_view headerValue(const HeaderFields& fields, std::string_view name);

// A decimal signed 64-bit integer with an optional leading '+' or '-' and
// nothing else; nullopt for anything else or a value out of range.
[[nodiscard]] std::optional<std::int64_t> parseDeadlineMs(std::string_view text);

// Milliseconds since the epoch as seconds and nanoseconds, both truncated
// toward zero (so both are negative before the epoch).
[[nodiscard]] Deadline splitDeadline(std::int64_t milliseconds);

// Fills every field of record but the payload from the receive answer's
// header fields. Errors: "failed to parse contents of header: <name>" for a
// bad deadline, "failed to unmarshal cognito identity json: <decoder error>".
[[nodiscard]] Status readInvocationHeaders(const HeaderFields& fields, InvocationRecord& record);

// Serves invocations from the Runtime API at endpoint ("host:port") with
// handler until a failure ends the mode; returns only then, with the error
// whose text is the log line to write before the process exits with status 1.
// After an aborted handler's report has been accepted that error is the
// "process should exit" line.
[[nodiscard]] Status runRuntimeApi(std::string_view endpoint, const Handler& handler);

}  // namespace host
