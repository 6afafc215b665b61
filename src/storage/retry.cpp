#include "storage/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "net/http.h"
#include "storage/aws_error.h"

namespace storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kOrdinaryBase{30};
constexpr milliseconds kThrottleBase{500};
constexpr seconds kMaxDelay{300};     // a longer computed delay is replaced by
constexpr seconds kCappedDelay{150};  // 150 s plus up to 150 s of jitter
constexpr int kMaxExponent = 30;      // keeps 2^n finite for any retries_done

constexpr std::array<std::string_view, 6> kOrdinaryCodes = {
    "RequestTimeout", "ResponseTimeout",       "RequestTimeoutException",  // timeouts
    "ExpiredToken",   "ExpiredTokenException", "RequestExpired",           // retried with the same credentials
};
constexpr std::array<std::string_view, 11> kThrottleCodes = {"ProvisionedThroughputExceededException",
                                                             "ThrottledException",
                                                             "Throttling",
                                                             "ThrottlingException",
                                                             "RequestLimitExceeded",
                                                             "RequestThrottled",
                                                             "RequestThrottledException",
                                                             "TooManyRequestsException",
                                                             "PriorRequestNotComplete",
                                                             "TransactionInProgressException",
                                                             "EC2ThrottledException"};
constexpr std::string_view kCanceledCode = "RequestCanceled";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isThrottleStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Where a cause arose: before any answer arrived (the cause of a
// RequestError), or while an answer's body was read (SerializationError,
// ReadError).
enum class Stage { BeforeAnswer, InBody };

bool transportRetryable(const net::TransportFault& fault, std::string_view text, Stage stage) {
  using Kind = net::TransportErrorKind;
  switch (fault.kind) {
    case Kind::Resolve:  // all three fail while dialling: nothing reached the server
    case Kind::Refused:
    case Kind::Connect: return true;
    case Kind::Aborted: return false;  // the caller cancelled the request
    case Kind::Reset:
      // A reset before the answer is retried: HTTP clients report it as their
      // own failure to get an answer. A bare socket reset while reading a body
      // is not, as the server may already have acted on the request.
      return fault.temporary || stage == Stage::BeforeAnswer ||
             text.find("read: connection reset") == std::string_view::npos;
    case Kind::Timeout:
    case Kind::Tls:
    case Kind::BrokenPipe:
    case Kind::Closed:
    case Kind::Protocol:
    case Kind::Other: return true;  // temporary, a broken or closed stream, or of no more specific kind
  }
  return true;
}

// A transport failure by its kind; a nested AWS error by the table; a wrapper
// (such as the HTTP client's URL error) by what it wraps; anything else is of
// no known kind.
bool causeRetryable(const base::Error& cause, Stage stage) {
  if (const net::TransportFault* fault = net::transportFault(cause))
    return transportRetryable(*fault, cause.text(), stage);
  if (awsFault(cause) != nullptr) return isRetryable(cause);
  if (const base::Error* inner = cause.cause()) return causeRetryable(*inner, stage);
  return true;
}

}  // namespace

bool isRetryable(const base::Error& error) {
  const AwsFault* fault = awsFault(error);
  if (fault == nullptr || fault->code == kCanceledCode) return false;
  if (listed(kThrottleCodes, fault->code) || isThrottleStatus(fault->status)) return true;
  if (fault->status == 501) return false;
  if (fault->status == 500 || listed(kOrdinaryCodes, fault->code)) return true;
  if (fault->code == "RequestError")
    return error.cause() != nullptr && causeRetryable(*error.cause(), Stage::BeforeAnswer);
  if (fault->code == "SerializationError" || fault->code == "ReadError")
    return error.cause() != nullptr && causeRetryable(*error.cause(), Stage::InBody);
  return false;
}

DelayClass delayClass(const base::Error& error) {
  const AwsFault* fault = awsFault(error);
  if (fault != nullptr && (isThrottleStatus(fault->status) || listed(kThrottleCodes, fault->code)))
    return DelayClass::Throttle;
  return DelayClass::Ordinary;
}

std::chrono::nanoseconds retryDelay(DelayClass delay_class, int retries_done, double jitter) {
  jitter = std::clamp(jitter, 0.0, std::nextafter(1.0, 0.0));
  const std::chrono::duration<double> base = delay_class == DelayClass::Throttle ? kThrottleBase : kOrdinaryBase;
  std::chrono::duration<double> delay =
      std::ldexp(1.0, std::clamp(retries_done, 0, kMaxExponent)) * (base + jitter * base);
  if (delay > kMaxDelay) delay = kCappedDelay + jitter * std::chrono::duration<double>(kCappedDelay);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
}

RetryDecision decideRetry(const base::Error& error, int retries_done, double jitter) {
  if (retries_done < 0 || retries_done >= kMaxRetries || !isRetryable(error)) return {};
  const DelayClass delay_class = delayClass(error);
  std::chrono::nanoseconds wait = retryDelay(delay_class, retries_done, jitter);
  const AwsFault* fault = awsFault(error);  // not null: isRetryable() wants one
  if (delay_class == DelayClass::Throttle && (fault->status == 429 || fault->status == 503) &&
      fault->retry_after_seconds)
    wait += seconds(*fault->retry_after_seconds);
  return {true, wait};
}

}  // namespace storage
