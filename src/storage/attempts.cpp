#include "storage/attempts.h"

#include <utility>

#include "storage/retry.h"
#include "storage/s3_error.h"

namespace storage {

AttemptFailure sendFailure(const base::Error& error, bool body_too_long) {
  return {body_too_long ? serializationError("failed to read response body", error) : requestError(error)};
}

Status runAttempts(const Session& session, net::Request& request, const SignAttempt& sign, const SendAttempt& send) {
  const base::World& world = session.world();
  for (int retries_done = 0;; ++retries_done) {
    if (request.body) RETURN_IF_ERROR(request.body->rewind());
    RETURN_IF_ERROR(sign(request, std::chrono::floor<std::chrono::seconds>(world.now())));
    AttemptStatus sent = send(request);
    if (sent) return base::ok();
    AttemptFailure& failure = sent.error();
    if (failure.retry == Retry::Never) return std::unexpected(std::move(failure.error));
    const RetryDecision decision = decideRetry(failure.error, retries_done, world.jitter());
    if (!decision.retry) return std::unexpected(std::move(failure.error));
    world.sleep(decision.delay);
  }
}

}  // namespace storage
