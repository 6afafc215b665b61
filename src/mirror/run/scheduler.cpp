#include "mirror/run/scheduler.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "github/redaction.h"
#include "mirror/repository/locator.h"
#include "mirror/transcript.h"
#include "net/http.h"

namespace mirror {
namespace {

bool deadlineNear(const Schedule& schedule) { return schedule.last_start && schedule.now() >= *schedule.last_start; }

RepositoryOutcome notStarted(const std::string& url) {
  printLine(fmt::format("not started, the invocation's deadline is near: {}", github::redactedUrl(url)));
  return RepositoryOutcome{url, Outcome::NotStarted, std::nullopt, 0};
}

RepositoryOutcome runOne(const std::string& url, const Schedule& schedule, const MirrorOne& mirror_one) {
  if (deadlineNear(schedule)) return notStarted(url);
  if (schedule.rate_limit_shut) {
    if (const auto resets_at = schedule.rate_limit_shut()) return notStartedForRateLimit(url, *resets_at);
  }
  // Stopping: the stop undoes what a start would leave, and says so itself.
  if (schedule.stop != nullptr && schedule.stop->stopping())
    return RepositoryOutcome{url, Outcome::NotStarted, std::nullopt, 0};
  return mirror_one(url);
}

// The scratch files of two entries share a path when their owner and name
// do; entries that name no repository need no guard.
std::optional<std::string> repositoryKey(const std::string& url, const github::Hosts& hosts) {
  const auto locator = urlParse(url, hosts);
  if (!locator) return std::nullopt;
  return fmt::format("{}/{}", locator->owner, locator->name);
}

class ParallelRun {
 public:
  ParallelRun(std::span<const std::string> urls, const Schedule& schedule, const MirrorOne& mirror_one)
      : urls_(urls),
        schedule_(schedule),
        mirror_one_(mirror_one),
        window_(kStartedPerWorker * static_cast<std::size_t>(schedule.concurrency)),
        outcomes_(urls.size()) {}

  std::vector<RepositoryOutcome> run() {
    // A stop ends the process: the lines of repositories already finished
    // are written then rather than lost behind one still in flight.
    base::StopRegistry::Handle write_on_stop;
    if (schedule_.stop != nullptr) {
      auto added = schedule_.stop->add([this] {
        const std::lock_guard lock(mutex_);
        blocks_.writeWaiting();
      });
      if (added) write_on_stop = std::move(*added);
    }
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < schedule_.concurrency; ++i) workers.emplace_back([this] { work(); });
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(outcomes_);
  }

 private:
  // Whether the next repository may start now: the window has room and no
  // entry of the same repository is in flight.
  bool mayStart() const {
    if (next_ - blocks_.written() >= window_) return false;
    const auto key = repositoryKey(urls_[next_], schedule_.hosts);
    return !key || !in_flight_.contains(*key);
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return next_ == urls_.size() || mayStart(); });
      if (next_ == urls_.size()) return;
      const std::size_t index = next_++;
      const auto key = repositoryKey(urls_[index], schedule_.hosts);
      if (key) in_flight_.insert(*key);
      lock.unlock();

      RepositoryOutcome outcome;
      std::exception_ptr failure;
      HeldLines held;
      try {
        outcome = runOne(urls_[index], schedule_, mirror_one_);
      } catch (...) {
        failure = std::current_exception();
      }
      std::string block = held.take();

      lock.lock();
      if (key) in_flight_.erase(*key);
      if (failure && !failure_) {
        failure_ = failure;
        next_ = urls_.size();  // start nothing more
      }
      outcomes_[index] = std::move(outcome);
      blocks_.finish(index, std::move(block));
      changed_.notify_all();
    }
  }

  std::span<const std::string> urls_;
  const Schedule& schedule_;
  const MirrorOne& mirror_one_;
  const std::size_t window_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;  // the next entry to start
  std::set<std::string> in_flight_;
  OrderedBlocks blocks_;
  std::vector<RepositoryOutcome> outcomes_;
  std::exception_ptr failure_;
};

}  // namespace

std::vector<RepositoryOutcome> runList(std::span<const std::string> urls, const Schedule& schedule,
                                       const MirrorOne& mirror_one) {
  if (schedule.concurrency <= 1) {
    std::vector<RepositoryOutcome> outcomes;
    outcomes.reserve(urls.size());
    for (const std::string& url : urls) outcomes.push_back(runOne(url, schedule, mirror_one));
    return outcomes;
  }
  return ParallelRun(urls, schedule, mirror_one).run();
}

}  // namespace mirror
