// Running the repositories of the list: one after the other, or up to N side
// by side with their lines written in list order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/stop.h"
#include "github/hosts.h"
#include "mirror/outcome.h"

namespace mirror {

// A repository may finish and wait for an earlier one to be written; at most
// this many per worker are started and not yet written, so the held lines
// stay bounded by the concurrency, never by the list.
inline constexpr std::size_t kStartedPerWorker = 4;

struct Schedule {
  int concurrency = 1;
  // No repository starts at or after this instant of now().
  std::optional<base::TimePoint> last_start;
  std::function<base::TimePoint()> now;  // asked only when last_start is set
  // No repository starts once this stop has begun; with N > 1 a stop also
  // writes the lines of repositories already finished. None: no stop.
  base::StopRegistry* stop = nullptr;
  // Asked before each start: an instant when GitHub's rate limit lifts only
  // after the run may wait for it. None: no rate-limit gate.
  std::function<std::optional<base::TimePoint>()> rate_limit_shut = {};
  // The GitHub whose repository URLs the list holds: two entries of one
  // owner and name there share a scratch path.
  github::Hosts hosts = github::gitHubDotCom();
};

// Mirrors one repository, printing its lines through the transcript.
using MirrorOne = std::function<RepositoryOutcome(const std::string& url)>;

// Runs mirror_one for each URL, started in list order, and gives the
// outcomes in list order.
// - Concurrency 1: on the calling thread, lines printed as they come.
// - Concurrency N > 1: N threads; each repository's lines are held and
//   written as one block, blocks in list order. Two URLs of the same owner
//   and name are never in flight at once: the later one waits.
// This is the one place that decides whether a repository starts. One whose
// turn comes at or after last_start is not run: it gets the line "not
// started, the invocation's deadline is near: URL" and the outcome
// NotStarted. One whose turn comes once rate_limit_shut names an instant is
// not run: notStartedForRateLimit. One whose turn comes once the stop has begun is not run either:
// outcome NotStarted, no line. An exception of mirror_one stops further starts; once
// the running ones are done it is rethrown.
[[nodiscard]] std::vector<RepositoryOutcome> runList(std::span<const std::string> urls, const Schedule& schedule,
                                                     const MirrorOne& mirror_one);

}  // namespace mirror
