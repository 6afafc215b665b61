#include "mirror/outcome.h"

#include <fmt/format.h>

#include "github/rate_limit.h"
#include "mirror/transcript.h"
#include "net/http.h"

namespace mirror {

RepositoryOutcome notStartedForRateLimit(const std::string& url, base::TimePoint resets_at) {
  printLine(fmt::format("not started, GitHub's rate limit resets at {}: {}", github::utcClockText(resets_at),
                        net::redactedUrl(url)));
  return RepositoryOutcome{url, Outcome::NotStarted, std::nullopt, 0};
}

}  // namespace mirror
