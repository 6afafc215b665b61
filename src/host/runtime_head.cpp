/*
 * Turns the header fields of a received invocation into its record. readInvocationHeaders looks
 * values up through headerValue, parses the deadline before writing anything, and decodes the
 * optional identity last. The functions share no state, and failures come back as values.
 */
#include "host/runtime_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/ascii.h"
#include "host/client_context.h"

namespace host {
namespace {

constexpr std::string_view kRequestIdHeader = "Lambda-Runtime-Aws-Request-Id";
constexpr std::string_view kDeadlineHeader = "Lambda-Runtime-Deadline-Ms";
constexpr std::string_view kTraceIdHeader = "Lambda-Runtime-Trace-Id";
constexpr std::string_view kFunctionArnHeader = "Lambda-Runtime-Invoked-Function-Arn";
constexpr std::string_view kClientContextHeader = "Lambda-Runtime-Client-Context";
constexpr std::string_view kCognitoIdentityHeader = "Lambda-Runtime-Cognito-Identity";

}  // namespace

base::Error runtimeApiError(std::string text) { return base::makeError("RuntimeAPIError", std::move(text)); }

// The view points into fields, so it must not outlive them; an absent header and an empty one look
// alike.
std::string_view headerValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (base::equalsIgnoringCase(field, name)) return value;
  }
  return {};
}

std::optional<std::int64_t> parseDeadlineMs(std::string_view text) {
  // from_chars takes a '-' but no '+'; the sign is read here for both.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses a lone sign, blanks and a second sign, as in "+-5".
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Read as unsigned so that the most negative value, whose magnitude has no
  // signed form, parses too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 passes only with a '-'.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // INT64_MIN is returned directly because its magnitude does not fit the signed type to be
  // negated.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Deadline splitDeadline(std::int64_t milliseconds) {
  // For example, 1500 gives 1 s and 500000000 ns, and -1500 gives -1 s and -500000000 ns.
  return Deadline{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
}

Status readInvocationHeaders(const HeaderFields& fields, InvocationRecord& record) {
  const auto milliseconds = parseDeadlineMs(headerValue(fields, kDeadlineHeader));
  // The deadline is mandatory: a missing header reads as empty text, which does not parse, and
  // record is left untouched.
  if (!milliseconds)
    return std::unexpected(runtimeApiError(fmt::format("failed to parse contents of header: {}", kDeadlineHeader)));
  record.request_id = headerValue(fields, kRequestIdHeader);
  record.invoked_function_arn = headerValue(fields, kFunctionArnHeader);
  record.xamzn_trace_id = headerValue(fields, kTraceIdHeader);
  record.deadline = splitDeadline(*milliseconds);
  record.client_context = headerValue(fields, kClientContextHeader);
  // Without an identity this step is skipped; if decoding fails, the fields above have already
  // been written.
  if (const std::string_view identity = headerValue(fields, kCognitoIdentityHeader); !identity.empty()) {
    RETURN_IF_ERROR(decodeCognitoIdentity(identity, record));
  }
  return base::ok();
}

}  // namespace host
