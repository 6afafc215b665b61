// The retry policy of S3 requests: which failures are retried, at most
// kMaxRetries times, and the jittered exponential delay before each retry.
// decideRetry() is pure; the random number arrives as an argument, drawn by
// the caller from its world's jitter.
// Hand-written, like the rest of the S3 client: the packaged ones belong to the
// cloud SDKs this system does not use.
#pragma once

#include <chrono>

#include "base/error.h"

namespace storage {

inline constexpr int kMaxRetries = 3;  // at most 4 attempts per request

enum class DelayClass { Ordinary, Throttle };

// Whether error may be retried, and in which delay class.
[[nodiscard]] bool isRetryable(const base::Error& error);
[[nodiscard]] DelayClass delayClass(const base::Error& error);

// 2^n * (d + jitter * d), d = 30 ms (ordinary) or 500 ms (throttle); above
// 300 s it is 150 s + jitter * 150 s instead. jitter in [0, 1).
[[nodiscard]] std::chrono::nanoseconds retryDelay(DelayClass delay_class, int retries_done, double jitter);

struct RetryDecision {
  bool retry = false;
  std::chrono::nanoseconds delay{0};
};
// retries_done: retries already made (0 before the first retry); jitter in
// [0, 1). No retry once kMaxRetries are done or when the error is final;
// else the delay of retryDelay(), plus the Retry-After seconds of a
// throttled 429 or 503 answer.
[[nodiscard]] RetryDecision decideRetry(const base::Error& error, int retries_done, double jitter);

}  // namespace storage
