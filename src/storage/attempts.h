// The attempts of one request to a storage service, the same for the S3
// client and the JSON-protocol client: before each attempt the body is
// rewound and the request signed with one clock reading, so the signature's
// date and its scope never straddle midnight; after a failed one the retry
// policy decides, with the session's jitter, whether another follows and
// after which wait (the session's sleep).
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "base/error.h"
#include "net/http.h"
#include "storage/session.h"

namespace storage {

// Whether an attempt's failure is weighed by the retry policy, or returned
// to the caller as it is.
enum class Retry { ByPolicy, Never };

struct AttemptFailure {
  base::Error error;
  Retry retry = Retry::ByPolicy;
};
// Marked [[nodiscard]] as a type, as Result is.
class [[nodiscard]] AttemptStatus : public std::expected<void, AttemptFailure> {
 public:
  using std::expected<void, AttemptFailure>::expected;
};

// A send that brought no whole answer: "SerializationError" when the
// answer's body passed its cap, else "RequestError"; weighed by the policy.
[[nodiscard]] AttemptFailure sendFailure(const base::Error& error, bool body_too_long);

// Signs request for the instant at, replacing any earlier signature.
using SignAttempt = std::function<Status(net::Request& request, std::chrono::sys_seconds at)>;
// Sends the signed request once and judges the answer; keeps what it needs.
using SendAttempt = std::function<AttemptStatus(const net::Request& request)>;

// Runs attempts until one succeeds, one fails with Retry::Never, or the retry
// policy stops; then returns the last failure. A body that cannot be rewound
// and a signing failure are returned at once, nothing sent.
Status runAttempts(const Session& session, net::Request& request, const SignAttempt& sign, const SendAttempt& send);

}  // namespace storage
