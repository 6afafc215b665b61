// What became of one repository of the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace mirror {

enum class Outcome {
  Mirrored,    // stored in the bucket
  Failed,      // a step failed; error says which and why
  NotStarted,  // left out: the invocation's deadline was near, GitHub's rate limit lifts too late, or the process is
               // stopping
  Unchanged,   // its head has not moved since its last stored archive
};

// The bucket holds the repository's current archive: stored by this run, or
// unchanged since an earlier one.
[[nodiscard]] constexpr bool isUpToDate(Outcome outcome) {
  return outcome == Outcome::Mirrored || outcome == Outcome::Unchanged;
}

struct RepositoryOutcome {
  std::string url;  // the list entry as given
  Outcome outcome = Outcome::NotStarted;
  std::optional<base::Error> error;  // Failed only: the error the transcript shows
  std::uint64_t bytes = 0;           // Mirrored only: the archive's size
};

// A repository left out because GitHub's rate limit lifts only after the run
// may wait for it: prints "not started, GitHub's rate limit resets at
// HH:MM:SS UTC: URL" (credentials of the URL hidden); outcome NotStarted.
[[nodiscard]] RepositoryOutcome notStartedForRateLimit(const std::string& url, base::TimePoint resets_at);

}  // namespace mirror
