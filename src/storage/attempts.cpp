/*
 * Judges one answer at a time and repeats a signed send until it succeeds or must stop. begin()
 * classes the answer by its status and write() relies on that class to forward, keep or drop each
 * chunk, so begin() has to come first. Between rounds the loop carries only the retry count and
 * the request, whose time limit and signature are renewed each time.
 */
#include "storage/attempts.h"

#include <fmt/format.h>

#include <utility>

#include "net/bounded_body.h"
#include "storage/aws_error.h"
#include "storage/retry.h"
#include "storage/s3_client.h"

namespace storage {

Result<net::ResponseSink::Read> AnswerSink::begin(const net::Response& head) {
  success_ = isSuccess(head.status);
  if (!success_) error_head_ = head;
  if (!success_ || target_ == nullptr) return Read::Body;
  delivered_ = true;
  return target_->begin(head);
}

Status AnswerSink::write(std::string_view chunk) {
  if (success_ && target_ != nullptr) return target_->write(chunk);
  // Bodies read only to be dropped are read so far and no further.
  drained_ += chunk.size();
  // The total already includes this chunk, so the one that crosses the limit is not stored. A 2xx
  // body with a result cap is exempt here because that cap bounds it below.
  if (drained_ > kMaxErrorDrain && (!success_ || result_cap_ == 0)) {
    if (success_) too_long_ = true;
    drain_cut_ = !success_;
    cut_ = !success_;
    return std::unexpected(net::bodyTooLongError(kMaxErrorDrain));
  }
  // An operation that reads no result document ignores any 2xx body: the
  // answer's status and headers are its result.
  if (success_ && result_cap_ == 0) return base::ok();
  const std::size_t cap = success_ ? result_cap_ : kMaxErrorBody;
  if (body_.size() + chunk.size() > cap) {
    if (success_) {
      too_long_ = true;
      return std::unexpected(
          base::makeError(std::string(error_type_), fmt::format("answer body longer than {} bytes", cap)));
    }
    // With 10 bytes of room, a 30-byte error chunk leaves its first 10, and later chunks add
    // nothing.
    chunk = chunk.substr(0, cap - body_.size());
    cut_ = true;
  }
  body_.append(chunk);
  return base::ok();
}

AttemptFailure sendFailure(const base::Error& error, bool body_too_long) {
  return {body_too_long ? serializationError("failed to read response body", error) : requestError(error)};
}

base::Error timeLeftError() {
  return requestError(net::transportError({net::TransportErrorKind::Timeout, false, net::TransportOp::Other},
                                          "no time left for the request before its bound"));
}

Status runAttempts(const Session& session, net::Request& request, const SignAttempt& sign, const SendAttempt& send,
                   const AttemptBound& bound) {
  const base::World& world = session.world();
  using std::chrono::milliseconds;
  for (int retries_done = 0;; ++retries_done) {
    request.time_limit = bound.per_attempt;
    if (bound.until) {
      // Rounding down turns 0.9 ms into 0, which must fail here because a zero time_limit means no
      // limit.
      const auto left = std::chrono::floor<milliseconds>(*bound.until - world.now());
      if (left <= milliseconds::zero()) return std::unexpected(timeLeftError());
      if (request.time_limit == milliseconds::zero() || left < request.time_limit) request.time_limit = left;
    }
    if (request.body) RETURN_IF_ERROR(request.body->rewind());
    RETURN_IF_ERROR(sign(request, std::chrono::floor<std::chrono::seconds>(world.now())));
    AttemptStatus sent = send(request);
    if (sent) return base::ok();
    AttemptFailure& failure = sent.error();
    if (failure.retry == Retry::Never) return std::unexpected(std::move(failure.error));
    const RetryDecision decision = decideRetry(failure.error, retries_done, world.jitter());
    if (!decision.retry) return std::unexpected(std::move(failure.error));
    // With 200 ms left and a 250 ms delay, the failure in hand is returned without sleeping.
    if (bound.until && world.now() + decision.delay >= *bound.until) return std::unexpected(std::move(failure.error));
    world.sleep(decision.delay);
  }
}

}  // namespace storage
