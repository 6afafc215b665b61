#include "github/rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "github/client.h"
#include "support/manual_world.h"
#include "support/scripted_transport.h"

namespace {

using std::chrono::seconds;
using testing_support::reply;
using testing_support::ScriptedTransport;

using Fields = std::vector<std::pair<std::string, std::string>>;

// 2027-01-01 12:00:00.250 UTC: a fraction, so rounding shows.
const base::TimePoint kStart =
    std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + std::chrono::hours(12) + std::chrono::milliseconds(250);
const std::int64_t kStartEpoch = std::chrono::floor<std::chrono::seconds>(kStart).time_since_epoch().count();

net::Response answer(int status, Fields headers = {}) {
  net::Response response;
  response.status = status;
  for (const auto& [name, value] : headers) response.headers.add(name, value);
  return response;
}

std::string resetIn(std::int64_t s) { return std::to_string(kStartEpoch + s); }

TEST(RateLimitRefusal, TellsRefusalsFromOtherAnswers) {
  const struct {
    std::string_view name;
    int status;
    Fields headers;
    std::string_view body;
    bool refusal;
  } kCases[] = {
      {"primary", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1"}}, "", true},
      {"primary as 429", 429, {{"X-RateLimit-Remaining", "0"}}, "", true},
      {"retry-after", 403, {{"Retry-After", "30"}}, "", true},
      {"secondary by its message", 403, {}, R"({"message":"You have exceeded a secondary rate limit."})", true},
      {"primary by its message",
       429,
       {{"x-ratelimit-remaining", "12"}},
       R"({"message":"API rate limit exceeded for installation ID 1."})",
       true},
      {"ordinary 403", 403, {{"x-ratelimit-remaining", "4999"}}, R"({"message":"Resource not accessible"})", false},
      {"the words outside a message",
       403,
       {},
       R"({"documentation_url":"https://x/rate-limit","m":"rate limit"})",
       false},
      {"not JSON", 403, {}, "rate limit", false},
      {"404 with remaining 0", 404, {{"x-ratelimit-remaining", "0"}}, "", false},
      {"200 with remaining 0", 200, {{"x-ratelimit-remaining", "0"}}, "", false},
      {"remaining not a number", 403, {{"x-ratelimit-remaining", "none"}}, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(github::isRateLimitRefusal(answer(c.status, c.headers), c.body), c.refusal);
  }
}

TEST(RateLimitRefusal, WaitFollowsGitHubsRule) {
  const struct {
    std::string_view name;
    Fields headers;
    int tries;
    base::TimePoint until;
  } kCases[] = {
      {"retry-after", {{"Retry-After", "2"}}, 1, kStart + seconds(2)},
      {"retry-after before the reset",
       {{"Retry-After", "5"}, {"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", resetIn(100)}},
       1,
       kStart + seconds(5)},
      {"until the reset",
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", resetIn(3)}},
       3,
       base::TimePoint(seconds(kStartEpoch + 3))},
      {"a reset already past waits the shortest wait",
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", resetIn(-10)}},
       1,
       kStart + github::kShortestWait},
      {"a zero retry-after too", {{"Retry-After", "0"}}, 1, kStart + github::kShortestWait},
      {"a dated retry-after is not read", {{"Retry-After", "Fri, 01 Jan 2027 12:05:00 GMT"}}, 1, kStart + seconds(60)},
      {"secondary, first", {}, 1, kStart + seconds(60)},
      {"secondary, doubled", {}, 2, kStart + seconds(120)},
      {"secondary, last", {}, 5, kStart + seconds(960)},
      {"remaining without a reset", {{"x-ratelimit-remaining", "0"}}, 1, kStart + seconds(60)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(github::refusalEnd(answer(403, c.headers), c.tries, kStart), c.until);
  }
  // Absurd numbers neither overflow nor come out short.
  const auto huge = github::refusalEnd(answer(403, {{"Retry-After", "99999999999999999"}}), 1, kStart);
  EXPECT_GT(huge - kStart, github::kLongestWait);
}

TEST(RateLimitRefusal, ClockTextIsUtc) {
  EXPECT_EQ(github::utcClockText(kStart), "12:00:00 UTC");
  EXPECT_EQ(github::utcClockText(kStart + std::chrono::hours(11) + std::chrono::minutes(59) + seconds(59)),
            "23:59:59 UTC");
  EXPECT_EQ(github::utcClockText(kStart + std::chrono::hours(12)), "00:00:00 UTC");
}

// A GitHub client over a gate over a scripted transport, on a manual clock.
class RateLimitedClient : public ::testing::Test {
 protected:
  explicit RateLimitedClient(std::optional<base::TimePoint> latest = std::nullopt)
      : gate_(world_.world, latest, [this](std::string_view line) { lines_.emplace_back(line); }) {}

  static testing_support::Scripted found() {
    return reply(302, {{"Location", "https://codeload.github.com/a/b/legacy.zip/HEAD"}});
  }
  github::ArchiveLookup lookup() { return client_.getArchiveLink("a", "b", "zipball"); }

  testing_support::ManualWorld world_{kStart};
  std::vector<std::string> lines_;
  github::RateLimitGate gate_;
  ScriptedTransport transport_;
  github::FixedToken token_{"ghp_t"};
  github::GitHubClient client_{token_, transport_, &gate_};
};

TEST_F(RateLimitedClient, PrimaryRefusalIsWaitedUntilTheReset) {
  transport_.push(reply(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", resetIn(3)}},
                        R"({"message":"API rate limit exceeded for user ID 1."})"));
  transport_.push(found());
  const auto got = lookup();
  ASSERT_TRUE(got.link) << got.link.error().text();
  EXPECT_EQ(transport_.sent().size(), 2u);
  EXPECT_EQ(lines_, std::vector<std::string>{"waiting 3 s for GitHub's rate limit (until 12:00:03 UTC)"});
  EXPECT_EQ(world_.now(), base::TimePoint(seconds(kStartEpoch + 3)));
}

TEST_F(RateLimitedClient, SecondaryRefusalsDoubleAndGiveUpAfterFiveTries) {
  for (int i = 0; i < github::kRateLimitTries; ++i)
    transport_.push(reply(403, {}, R"({"message":"You have exceeded a secondary rate limit."})"));
  const auto got = lookup();
  ASSERT_FALSE(got.link);
  EXPECT_EQ(got.link.error().text(), "unexpected status code: 403 Forbidden");
  EXPECT_EQ(transport_.sent().size(), 5u);
  using std::chrono::nanoseconds;
  EXPECT_EQ(world_.sleeps(), (std::vector<nanoseconds>{seconds(60), seconds(120), seconds(240), seconds(480)}));
  // Each wait is a new one and says so; the last keeps the gate closed for
  // whatever asks next.
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[4], "waiting 960 s for GitHub's rate limit (until 12:31:01 UTC)");
  transport_.push(found());
  ASSERT_TRUE(lookup().link);
  EXPECT_EQ(world_.sleeps().back(), seconds(960));
}

TEST_F(RateLimitedClient, OrdinaryForbiddenIsNotWaitedAndKeepsItsBody) {
  constexpr std::string_view kBody = R"({"message":"Resource not accessible by integration"})";
  transport_.push(reply(403, {{"x-ratelimit-remaining", "4999"}}, std::string(kBody)));
  const auto got = lookup();
  ASSERT_FALSE(got.link);
  EXPECT_EQ(got.link.error().text(), "unexpected status code: 403 Forbidden");
  EXPECT_EQ(transport_.sent().size(), 1u);
  EXPECT_TRUE(world_.sleeps().empty());
  EXPECT_TRUE(lines_.empty());

  // A caller that reads bodies gets the held one, with sink and without.
  github::RateLimitTransport limited(gate_, *net::Url::parse("https://api.github.com/"), transport_);
  net::Request request;
  request.url = *net::Url::parse("https://api.github.com/repos/a/b");
  transport_.push(reply(403, {}, std::string(kBody)));
  const auto collected = limited.send(request, nullptr);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->body, kBody);
  struct Collect final : net::ResponseSink {
    Result<Read> begin(const net::Response& head) override {
      status = head.status;
      return Read::Body;
    }
    Status write(std::string_view chunk) override {
      body.append(chunk);
      return base::ok();
    }
    int status = 0;
    std::string body;
  } sink;
  transport_.push(reply(403, {}, std::string(kBody)));
  ASSERT_TRUE(limited.send(request, &sink));
  EXPECT_EQ(sink.status, 403);
  EXPECT_EQ(sink.body, kBody);
}

TEST_F(RateLimitedClient, RequestsElsewhereAreNotHeld) {
  ASSERT_TRUE(gate_.refused(kStart + seconds(30)));
  github::RateLimitTransport limited(gate_, *net::Url::parse("https://api.github.com/"), transport_);
  net::Request request;
  request.url = *net::Url::parse("https://codeload.github.com/a/b/legacy.zip/HEAD");
  transport_.push(reply(403, {{"Retry-After", "30"}}));  // the archive host's: passed on as it is
  const auto got = limited.send(request, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(transport_.sent().size(), 1u);
  EXPECT_TRUE(world_.sleeps().empty());
}

class RateLimitedNearTheEnd : public RateLimitedClient {
 protected:
  RateLimitedNearTheEnd() : RateLimitedClient(kStart + seconds(10)) {}
};

TEST_F(RateLimitedNearTheEnd, WaitPastTheLatestShutsTheGate) {
  transport_.push(reply(429, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", resetIn(600)}}));
  const auto got = lookup();
  ASSERT_FALSE(got.link);
  const auto* fault = github::rateLimitFault(got.link.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->resets_at, base::TimePoint(seconds(kStartEpoch + 600)));
  EXPECT_EQ(got.link.error().type(), "RateLimited");
  EXPECT_EQ(got.link.error().text(), "GitHub's rate limit resets at 12:10:00 UTC");
  EXPECT_EQ(gate_.shutUntil(), fault->resets_at);
  // Nothing more goes to the API host, and nothing was waited.
  const auto next = lookup();
  ASSERT_FALSE(next.link);
  EXPECT_NE(github::rateLimitFault(next.link.error()), nullptr);
  EXPECT_EQ(transport_.sent().size(), 1u);
  EXPECT_TRUE(world_.sleeps().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RateLimitedNearTheEnd, WaitWithinTheLatestIsWaited) {
  transport_.push(reply(403, {{"Retry-After", "9"}}));
  transport_.push(found());
  ASSERT_TRUE(lookup().link);
  EXPECT_EQ(lines_, std::vector<std::string>{"waiting 9 s for GitHub's rate limit (until 12:00:10 UTC)"});
}

TEST_F(RateLimitedClient, EveryThreadWaitsOutTheWaitOfOne) {
  // Requests of eight threads that come after a refusal all go out once the
  // wait is over, and none before.
  const base::TimePoint until = kStart + seconds(3);
  ASSERT_TRUE(gate_.refused(until));
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) transport_.push(found());
  struct Record final : net::Transport {
    Record(ScriptedTransport& inner, testing_support::ManualWorld& world) : inner_(inner), world_(world) {}
    Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override {
      {
        const std::lock_guard lock(mutex);
        at.push_back(world_.now());
      }
      return inner_.send(request, sink);
    }
    ScriptedTransport& inner_;
    testing_support::ManualWorld& world_;
    std::mutex mutex;
    std::vector<base::TimePoint> at;
  } record(transport_, world_);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        github::GitHubClient client(token_, record, &gate_);
        EXPECT_TRUE(client.getArchiveLink("a", "b", "zipball").link);
      });
  }
  ASSERT_EQ(record.at.size(), static_cast<std::size_t>(kThreads));
  for (const base::TimePoint at : record.at) EXPECT_GE(at, until);
  EXPECT_EQ(lines_, std::vector<std::string>{"waiting 3 s for GitHub's rate limit (until 12:00:04 UTC)"});
}

}  // namespace
