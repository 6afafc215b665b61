// Living within GitHub's rate limits: which answers are rate-limit refusals,
// how long GitHub asks to be left alone after one, and the gate that holds
// every request to the API origin of a run while such a wait is in effect.
//
// GitHub's rule for a refused request: wait the retry-after seconds when the
// answer gives them; else, when x-ratelimit-remaining is 0, until
// x-ratelimit-reset; else (a secondary limit) at least a minute, longer on
// each repeat, and give up after a fixed number of tries. Going on while
// limited can get an integration banned, so once one request is refused no
// request of the run goes to the API origin until the wait is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace github {

// Tries of one request, the first included, before its refusal is final.
inline constexpr int kRateLimitTries = 5;
// The first wait after a refusal that says nothing of when to come back.
inline constexpr std::chrono::seconds kSecondaryLimitWait{60};
// Every wait lasts at least this long: a reset instant that has passed by
// our clock (the clocks disagree) is not taken as leave to hammer at once.
inline constexpr std::chrono::seconds kShortestWait{1};
// The primary limit resets within the hour; a longer wait asked for is not
// waited, and counts as a wait past the run's end.
inline constexpr std::chrono::seconds kLongestWait{3600};
// Refusal documents are a few hundred bytes; the rest of a longer body is
// read and dropped.
inline constexpr std::size_t kMaxRefusalBody = 16 * 1024;

// Whether an answer is a rate-limit refusal: a 403 or 429 with
// x-ratelimit-remaining 0, or with retry-after, or whose JSON "message"
// names a rate limit. Any other answer, another 403 included, is not.
[[nodiscard]] bool isRateLimitRefusal(const net::Response& answer, std::string_view body);

// When the wait ends that try number `tries` (1 for the first), refused at
// `now`, calls for: the retry-after seconds from now when they are a whole
// number; else, when x-ratelimit-remaining is 0 and x-ratelimit-reset is a
// whole number of epoch seconds, that instant; else kSecondaryLimitWait from
// now, doubled for each try after the first. Never less than kShortestWait
// from now.
[[nodiscard]] base::TimePoint refusalEnd(const net::Response& answer, int tries, base::TimePoint now);

// "HH:MM:SS UTC" of an instant, seconds rounded down.
[[nodiscard]] std::string utcClockText(base::TimePoint at);

// A request not sent because GitHub's rate limit lifts only after the run
// may wait for it: type "RateLimited", "GitHub's rate limit resets at
// HH:MM:SS UTC", the instant kept as detail.
struct RateLimitFault {
  base::TimePoint resets_at;
};
[[nodiscard]] base::Error rateLimitedError(base::TimePoint resets_at);
// The fault of error or of one of its causes; null when there is none.
[[nodiscard]] const RateLimitFault* rateLimitFault(const base::Error& error);

// The waits of one run, shared by every request it sends to the API origin
// from any thread. A refusal closes the gate until the wait GitHub asked for
// is over; while it is closed, enter() sleeps (world.sleep) until then, so no
// request goes out meanwhile. A wait that would end after `latest` (or last
// longer than kLongestWait) is not waited: the gate then stays shut, and
// every later enter() fails with rateLimitedError.
class RateLimitGate {
 public:
  using Say = std::function<void(std::string_view line)>;
  // say gets the one line printed when a wait begins:
  // "waiting N s for GitHub's rate limit (until HH:MM:SS UTC)".
  RateLimitGate(const base::World& world, std::optional<base::TimePoint> latest, Say say);

  // Returns once a request may go out; fails once the gate is shut.
  Status enter();
  // A request was refused and GitHub asked to be left alone until `until`:
  // closes the gate until then (a wait in effect only gets longer; only a
  // new wait prints its line, N the whole seconds rounded up, the clock
  // time rounded up). Fails, shutting the gate, when the wait would end
  // after latest or last longer than kLongestWait.
  Status refused(base::TimePoint until);
  // When the gate is shut: the instant GitHub's limit resets.
  [[nodiscard]] std::optional<base::TimePoint> shutUntil() const;

  [[nodiscard]] const base::World& world() const { return *world_; }

 private:
  const base::World* world_;
  std::optional<base::TimePoint> latest_;
  Say say_;
  mutable std::mutex mutex_;
  std::optional<base::TimePoint> closed_until_;
  std::optional<base::TimePoint> shut_until_;
};

// Sends the requests to api_base's origin through the gate and tries a
// refused one again after the wait, up to kRateLimitTries tries; the last
// refusal comes back as the answer. Requests to any other origin go
// straight to inner. The body of a 403 or 429 is held (up to
// kMaxRefusalBody) until it is known not to be a refusal, then handed to
// the caller's sink; a refusal's never reaches it.
class RateLimitTransport final : public net::Transport {
 public:
  RateLimitTransport(RateLimitGate& gate, net::Url api_base, net::Transport& inner);
  Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override;

 private:
  RateLimitGate* gate_;
  net::Url api_base_;
  net::Transport* inner_;
};

}  // namespace github
