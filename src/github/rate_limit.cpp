/*
 * Recognises rate-limit refusals, works out when each wait ends, and makes the requests to the API
 * origin keep to it. RateLimitTransport passes the gate before each try, sends through the inner
 * transport, and on a refusal reports the end of the wait to the gate; the sleep itself happens in
 * the enter() of the next try. The gate is the state shared between threads, guarded by its mutex:
 * closed_until_ is a wait that passes, while shut_until_ is final once set. RefusalCatcher keeps
 * 403 and 429 bodies from the caller's sink while the answer is being judged.
 */
#include "github/rate_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace github {
namespace {

using std::chrono::seconds;

// A whole number of decimal digits only, as GitHub writes its rate-limit
// headers; anything else (a date, a sign, blanks inside) reads as absent.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  text = base::trimBlanks(text);
  std::int64_t value = 0;
  // The digit test is needed besides from_chars, which would accept a leading minus and stop
  // quietly at trailing text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too many for 64 bits end here and read as absent too.
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A body that is not JSON, or was cut at kMaxRefusalBody and so no longer parses, counts as naming
// no limit.
bool messageNamesRateLimit(std::string_view body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;
  const auto message = document.find("message");
  if (message == document.end() || !message->is_string()) return false;
  return base::asciiLower(message->get<std::string>()).find("rate limit") != std::string::npos;
}

base::TimePoint ceilSeconds(base::TimePoint at) { return std::chrono::ceil<seconds>(at); }

// Holds the head and body of a 403 or 429 back from the caller's sink until
// the transport knows whether it is a refusal; every other answer passes
// straight through.
class RefusalCatcher final : public net::ResponseSink {
 public:
  explicit RefusalCatcher(net::ResponseSink& outer) : outer_(&outer) {}

  // Decides from the status alone, before any body arrives. For a held answer it asks for the body
  // itself, and the outer sink hears nothing until release().
  Result<Read> begin(const net::Response& head) override {
    held_ = head.status == 403 || head.status == 429;
    body_.clear();
    if (!held_) return outer_->begin(head);
    return Read::Body;
  }
  Status write(std::string_view chunk) override {
    // The min keeps the subtraction from wrapping. With 16,000 bytes held, a chunk of 1,000 adds
    // 384 to reach 16,384; later chunks add nothing.
    if (!held_) return outer_->write(chunk);
    // The rest is read and dropped, so the connection stays usable.
    body_.append(chunk.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, body_.size())));
    return base::ok();
  }

  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] const std::string& body() const { return body_; }

  // Hands a held answer to the caller's sink as if it had just arrived.
  Status release(const net::Response& answer) {
    ASSIGN_OR_RETURN(const Read read, outer_->begin(answer));
    // The outer sink may decline the body in begin(); the held bytes are then dropped.
    if (read == Read::Body && !body_.empty()) return outer_->write(body_);
    return base::ok();
  }

 private:
  net::ResponseSink* outer_;
  bool held_ = false;
  std::string body_;
};

}  // namespace

bool isRateLimitRefusal(const net::Response& answer, std::string_view body) {
  if (answer.status != 403 && answer.status != 429) return false;
  // The header's presence is enough, whatever its value. If it is no whole number, refusalEnd
  // falls through to its other rules.
  if (answer.headers.has("Retry-After")) return true;
  if (wholeNumber(answer.headers.get("X-RateLimit-Remaining")) == 0) return true;
  return messageNamesRateLimit(body);
}

base::TimePoint refusalEnd(const net::Response& answer, int tries, base::TimePoint now) {
  const base::TimePoint earliest = now + kShortestWait;
  // Past kLongestWait a wait is never waited, but its end is shown; only
  // numbers past a day are cut, so that no instant overflows.
  constexpr std::int64_t kBeyond = 24 * 3600;
  // A value of 0 still waits kShortestWait, through earliest.
  if (const auto after = wholeNumber(answer.headers.get("Retry-After")))
    return std::max(earliest, now + seconds(std::min(*after, kBeyond)));
  if (wholeNumber(answer.headers.get("X-RateLimit-Remaining")) == 0) {
    if (const auto reset = wholeNumber(answer.headers.get("X-RateLimit-Reset"))) {
      // The cap for an absolute instant: one day from now in epoch seconds, matching the cap on
      // the relative wait above.
      const auto latest = std::chrono::floor<seconds>(now).time_since_epoch().count() + kBeyond;
      return std::max(earliest, base::TimePoint(seconds(std::min(*reset, latest))));
    }
  }
  // Try 1 gives 60 s, try 3 gives 60 * 4 = 240 s and try 5 gives 60 * 16 = 960 s. The clamp keeps
  // the shift between 0 and 4 whatever tries is.
  const int doublings = std::clamp(tries, 1, kRateLimitTries) - 1;
  return std::max(earliest, now + kSecondaryLimitWait * (1 << doublings));
}

std::string utcClockText(base::TimePoint at) {
  const auto since_midnight = std::chrono::floor<seconds>(at) - std::chrono::floor<std::chrono::days>(at);
  const std::chrono::hh_mm_ss clock(since_midnight);
  return fmt::format("{:02}:{:02}:{:02} UTC", clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

base::Error rateLimitedError(base::TimePoint resets_at) {
  return base::Error("RateLimited", fmt::format("GitHub's rate limit resets at {}", utcClockText(resets_at)),
                     RateLimitFault{resets_at});
}

// Searches from the outermost error inwards and returns the first fault. The pointer leads into
// error's own chain, so it must not outlive error.
const RateLimitFault* rateLimitFault(const base::Error& error) {
  for (const base::Error* at = &error; at != nullptr; at = at->cause())
    if (const auto* fault = at->detail<RateLimitFault>()) return fault;
  return nullptr;
}

RateLimitGate::RateLimitGate(const base::World& world, std::optional<base::TimePoint> latest, Say say)
    : world_(&world), latest_(latest), say_(std::move(say)) {}

Status RateLimitGate::enter() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked on every round, so a thread that slept through an ordinary wait still fails if the
    // gate was shut meanwhile.
    if (shut_until_) return std::unexpected(rateLimitedError(*shut_until_));
    if (!closed_until_) return base::ok();
    const base::TimePoint now = world_->now();
    if (now >= *closed_until_) {
      closed_until_.reset();
      return base::ok();
    }
    // Slept without the lock, so other requests can find the gate closed
    // and a refusal answered meanwhile can make the wait longer.
    const auto left = *closed_until_ - now;
    // After the sleep the loop reads the state afresh instead of assuming the gate is open, since
    // closed_until_ may have moved later.
    lock.unlock();
    world_->sleep(left);
    lock.lock();
  }
}

Status RateLimitGate::refused(base::TimePoint until) {
  std::string line;
  {
    const std::lock_guard lock(mutex_);
    // The first instant that shut the gate stands; later refusals get the same error and do not
    // change it.
    if (shut_until_) return std::unexpected(rateLimitedError(*shut_until_));
    const base::TimePoint now = world_->now();
    if (until - now > kLongestWait || (latest_ && until > *latest_)) {
      shut_until_ = until;
      return std::unexpected(rateLimitedError(until));
    }
    // A request already under way when the gate closed can be refused too. It joins the wait in
    // effect, taking the later end, and prints no second line.
    if (closed_until_ && *closed_until_ > now) {
      closed_until_ = std::max(*closed_until_, until);
      return base::ok();
    }
    closed_until_ = until;
    // utcClockText rounds down, so the instant is rounded up first: an end at 12:00:00.4 is shown
    // as 12:00:01, not as a time before the gate opens.
    line = fmt::format("waiting {} s for GitHub's rate limit (until {})",
                       std::chrono::ceil<seconds>(until - now).count(), utcClockText(ceilSeconds(until)));
  }
  // Called once the lock is released, so a slow callback does not hold up threads entering the
  // gate.
  if (say_) say_(line);
  return base::ok();
}

std::optional<base::TimePoint> RateLimitGate::shutUntil() const {
  const std::lock_guard lock(mutex_);
  return shut_until_;
}

RateLimitTransport::RateLimitTransport(RateLimitGate& gate, net::Url api_base, net::Transport& inner)
    : gate_(&gate), api_base_(std::move(api_base)), inner_(&inner) {}

Result<net::Response> RateLimitTransport::send(const net::Request& request, net::ResponseSink* sink) {
  if (!net::sameOrigin(request.url, api_base_)) return inner_->send(request, sink);
  // A failure of the inner transport returns at once; only refusals are tried again.
  for (int tries = 1;; ++tries) {
    RETURN_IF_ERROR(gate_->enter());
    // A new catcher for each try, so nothing held from a refused try carries over. Without a sink
    // there is none, and the body is judged from answer.body.
    std::optional<RefusalCatcher> catcher;
    if (sink != nullptr) catcher.emplace(*sink);
    ASSIGN_OR_RETURN(net::Response answer, inner_->send(request, catcher ? &*catcher : nullptr));
    const bool held = catcher && catcher->held();
    if (isRateLimitRefusal(answer, catcher ? catcher->body() : answer.body)) {
      const base::TimePoint until = refusalEnd(answer, tries, gate_->world().now());
      // Told to the gate even after the last try, so that other requests wait although this one
      // gives up. If the gate shuts, its error is returned in place of the answer.
      RETURN_IF_ERROR(gate_->refused(until));
      if (tries < kRateLimitTries) continue;
    }
    // Reached by an answer that is no refusal and by the refusal of the last try.
    if (held) RETURN_IF_ERROR(catcher->release(answer));
    return answer;
  }
}

}  // namespace github
