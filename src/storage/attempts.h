// The attempts of one request to a storage service, the same for the S3
// client and the JSON-protocol client: before each attempt the body is
// rewound and the request signed with one clock reading, so the signature's
// date and its scope never straddle midnight; after a failed one the retry
// policy decides, with the session's jitter, whether another follows and
// after which wait (the session's sleep).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"
#include "storage/aws_error.h"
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

// Whether an answer's status is a 2xx success.
[[nodiscard]] inline bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Receives one attempt's answer. A 2xx body goes to target when there is
// one; else it is kept up to result_cap (dropped when result_cap is 0), and a
// longer one fails the exchange with an error of error_type. Any other body
// is kept up to kMaxErrorBody and the rest read and dropped, so the
// connection stays usable, up to kMaxErrorDrain: there the exchange is cut,
// and cutErrorAnswer() holds the answer's head to judge it by.
class AnswerSink final : public net::ResponseSink {
 public:
  AnswerSink(net::ResponseSink* target, std::size_t result_cap, std::string_view error_type)
      : target_(target), result_cap_(result_cap), error_type_(error_type) {}

  Result<Read> begin(const net::Response& head) override;
  Status write(std::string_view chunk) override;

  // Whether the head went on to target: the caller saw the answer begin.
  [[nodiscard]] bool delivered() const { return delivered_; }
  // Whether a kept 2xx body passed result_cap.
  [[nodiscard]] bool tooLong() const { return too_long_; }
  // Whether a non-2xx body was longer than kMaxErrorBody (body() is its start).
  [[nodiscard]] ErrorBody kept() const { return cut_ ? ErrorBody::Cut : ErrorBody::Whole; }
  [[nodiscard]] std::string takeBody() { return std::move(body_); }
  [[nodiscard]] const std::string& body() const { return body_; }
  // The head of a non-2xx answer whose body was cut at kMaxErrorDrain (the
  // send then failed); null otherwise.
  [[nodiscard]] const net::Response* cutErrorAnswer() const { return drain_cut_ ? &error_head_ : nullptr; }

 private:
  net::ResponseSink* target_;
  std::size_t result_cap_;
  std::string_view error_type_;
  bool success_ = false;
  bool delivered_ = false;
  bool too_long_ = false;
  bool cut_ = false;
  bool drain_cut_ = false;
  std::uint64_t drained_ = 0;
  net::Response error_head_;
  std::string body_;
};

// A send that brought no whole answer: "SerializationError" when the
// answer's body passed its cap, else "RequestError"; weighed by the policy.
[[nodiscard]] AttemptFailure sendFailure(const base::Error& error, bool body_too_long);

// How long a request's attempts may take: each attempt at most per_attempt
// (zero: no limit of its own), and none begins, waits or runs past until
// (the world's clock) when one is given. A request whose time has run out
// fails with its last attempt's error, or with timeLeftError() before any.
struct AttemptBound {
  std::chrono::milliseconds per_attempt{0};
  std::optional<base::TimePoint> until;
};
// "no time left for the request before its bound" (code "RequestError", a
// transport fault of kind Timeout as its cause).
[[nodiscard]] base::Error timeLeftError();

// Signs request for the instant at, replacing any earlier signature.
using SignAttempt = std::function<Status(net::Request& request, std::chrono::sys_seconds at)>;
// Sends the signed request once and judges the answer; keeps what it needs.
using SendAttempt = std::function<AttemptStatus(const net::Request& request)>;

// Runs attempts until one succeeds, one fails with Retry::Never, the retry
// policy stops, or the bound leaves no time for another; then returns the
// last failure. A body that cannot be rewound and a signing failure are
// returned at once, nothing sent.
Status runAttempts(const Session& session, net::Request& request, const SignAttempt& sign, const SendAttempt& send,
                   const AttemptBound& bound = {});

}  // namespace storage
