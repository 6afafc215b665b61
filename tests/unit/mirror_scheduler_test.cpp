#include "mirror/run/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "mirror/transcript.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;

// A list with duplicates (adjacent and apart), entries without a repository
// and an unparsable one, as the run sees them.
std::vector<std::string> mixedList() {
  std::vector<std::string> urls;
  for (int i = 0; i < 30; ++i) urls.push_back(fmt::format("https://github.com/o/r{}", i % 11));
  urls.insert(urls.begin() + 5, {"", "https://github.com/%zz/x", "https://github.com/o/r4", "https://github.com/o/r4"});
  return urls;
}

// Prints two lines with a pause between them that differs per entry, so
// entries side by side finish out of list order.
RepositoryOutcome slowRepository(const std::string& url, std::size_t salt) {
  printLine("begin " + url);
  std::this_thread::sleep_for(std::chrono::microseconds((salt * 7919) % 3000));
  printLine("end " + url);
  return {url, Outcome::Mirrored, std::nullopt, url.size()};
}

std::string transcriptOf(std::span<const std::string> urls, int concurrency,
                         std::vector<RepositoryOutcome>* outcomes = nullptr) {
  std::atomic<std::size_t> calls = 0;
  testing::internal::CaptureStdout();
  auto got = runList(urls, {concurrency, std::nullopt, {}},
                     [&](const std::string& url) { return slowRepository(url, calls++ + url.size()); });
  if (outcomes) *outcomes = std::move(got);
  return testing::internal::GetCapturedStdout();
}

TEST(RunList, SideBySideWritesWhatOneAtATimeWrites) {
  const auto urls = mixedList();
  const std::string one = transcriptOf(urls, 1);
  ASSERT_EQ(std::count(one.begin(), one.end(), '\n'), static_cast<long>(2 * urls.size()));
  for (const int n : {2, 8, 32}) {
    SCOPED_TRACE(n);
    std::vector<RepositoryOutcome> outcomes;
    EXPECT_EQ(transcriptOf(urls, n, &outcomes), one);
    ASSERT_EQ(outcomes.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      EXPECT_EQ(outcomes[i].url, urls[i]);
      EXPECT_EQ(outcomes[i].bytes, urls[i].size());
    }
  }
}

// Counts what runs at once, overall and per URL.
class Overlap {
 public:
  void enter(const std::string& url) {
    const std::lock_guard lock(mutex_);
    max_overall_ = std::max(max_overall_, ++overall_);
    max_same_ = std::max(max_same_, ++per_url_[url]);
  }
  void leave(const std::string& url) {
    const std::lock_guard lock(mutex_);
    --overall_;
    --per_url_[url];
  }
  int maxOverall() const { return max_overall_; }
  int maxSame() const { return max_same_; }

 private:
  std::mutex mutex_;
  int overall_ = 0, max_overall_ = 0, max_same_ = 0;
  std::map<std::string, int> per_url_;
};

TEST(RunList, NeverRunsOneRepositoryTwiceAtOnceNorMoreThanN) {
  std::vector<std::string> urls;
  for (int i = 0; i < 24; ++i)
    urls.push_back(i % 3 == 0 ? "https://github.com/o/same" : fmt::format("https://github.com/o/r{}", i));
  urls.push_back("https://github.com/o/same/tree/main");  // the same owner and name
  Overlap overlap;
  testing::internal::CaptureStdout();
  const auto outcomes = runList(urls, {4, std::nullopt, {}}, [&](const std::string& url) {
    overlap.enter(url.starts_with("https://github.com/o/same") ? "same" : url);
    std::this_thread::sleep_for(2ms);
    overlap.leave(url.starts_with("https://github.com/o/same") ? "same" : url);
    return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, 0};
  });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcomes.size(), urls.size());
  EXPECT_EQ(overlap.maxSame(), 1);
  EXPECT_LE(overlap.maxOverall(), 4);
  EXPECT_GE(overlap.maxOverall(), 2);
}

TEST(RunList, StartsNoMoreThanTheWindowPastAnUnfinishedRepository) {
  std::vector<std::string> urls;
  for (int i = 0; i < 40; ++i) urls.push_back(fmt::format("https://github.com/o/r{}", i));
  constexpr int kWorkers = 2;
  const std::size_t window = kStartedPerWorker * kWorkers;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  bool released = false;
  std::size_t started_while_held = 0;
  testing::internal::CaptureStdout();
  const auto outcomes = runList(urls, {kWorkers, std::nullopt, {}}, [&](const std::string& url) {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    if (url == urls[0]) {
      // Held until the others have filled the window, and a little longer.
      changed.wait_for(lock, 5s, [&] { return started >= window; });
      changed.wait_for(lock, 50ms, [] { return false; });
      started_while_held = started;
      released = true;
    }
    return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, 0};
  });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(released);
  EXPECT_EQ(started_while_held, window);
  EXPECT_EQ(outcomes.size(), urls.size());
  EXPECT_EQ(started, urls.size());
}

TEST(RunList, StartsNothingOnceTheLastStartHasPassed) {
  const std::vector<std::string> urls = {"https://github.com/o/a", "https://user:secret@github.com/o/b", ""};
  for (const int n : {1, 4}) {
    SCOPED_TRACE(n);
    int calls = 0;
    testing::internal::CaptureStdout();
    const auto outcomes =
        runList(urls, {n, std::chrono::system_clock::now() - 1s, [] { return std::chrono::system_clock::now(); }},
                [&](const std::string& url) {
                  ++calls;
                  return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, 0};
                });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "not started, the invocation's deadline is near: https://github.com/o/a\n"
              "not started, the invocation's deadline is near: https://user:xxxxx@github.com/o/b\n"
              "not started, the invocation's deadline is near: \n");
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(outcomes.size(), urls.size());
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.outcome, Outcome::NotStarted);
  }
}

TEST(RunList, StartsNothingOnceGitHubsRateLimitHasShut) {
  // The first repository's request shuts the gate; the rest are left out,
  // each with the instant the limit lifts.
  const std::vector<std::string> urls = {"https://github.com/o/a", "https://user:secret@github.com/o/b",
                                         "https://github.com/o/c"};
  const base::TimePoint reset = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + 13h + 5min;
  std::atomic<bool> shut = false;
  Schedule schedule{1, std::nullopt, {}};
  schedule.rate_limit_shut = [&]() -> std::optional<base::TimePoint> {
    if (shut) return reset;
    return std::nullopt;
  };
  int calls = 0;
  testing::internal::CaptureStdout();
  const auto outcomes = runList(urls, schedule, [&](const std::string& url) {
    ++calls;
    shut = true;
    return RepositoryOutcome{url, Outcome::Failed, std::nullopt, 0};
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "not started, GitHub's rate limit resets at 13:05:00 UTC: https://user:xxxxx@github.com/o/b\n"
            "not started, GitHub's rate limit resets at 13:05:00 UTC: https://github.com/o/c\n");
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].outcome, Outcome::NotStarted);
  EXPECT_EQ(outcomes[2].outcome, Outcome::NotStarted);
}

TEST(RunList, AnExceptionStopsFurtherStartsAndComesBack) {
  std::vector<std::string> urls;
  for (int i = 0; i < 50; ++i) urls.push_back(fmt::format("https://github.com/o/r{}", i));
  std::atomic<int> calls = 0;
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)runList(urls, {4, std::nullopt, {}},
                             [&](const std::string& url) -> RepositoryOutcome {
                               ++calls;
                               printLine(url);
                               if (url == urls[3]) throw std::runtime_error("boom");
                               return {url, Outcome::Mirrored, std::nullopt, 0};
                             }),
               std::runtime_error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(calls.load(), 50);
  EXPECT_TRUE(out.starts_with(urls[0] + "\n" + urls[1] + "\n" + urls[2] + "\n" + urls[3] + "\n")) << out;
}

}  // namespace
}  // namespace mirror
