// The head of the Runtime API's answer to "next invocation", read into an
// invocation record. Functions of the header fields only, kept apart from the
// client (runtime_api.h) so that they are tested and fuzzed without a
// connection.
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

// The failures the Runtime API mode reports in its own words (type
// "RuntimeAPIError").
[[nodiscard]] base::Error runtimeApiError(std::string text);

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
Status readInvocationHeaders(const HeaderFields& fields, InvocationRecord& record);

}  // namespace host
