/*
 * Derives totals by scanning the outcomes afresh on each call, and folds the entries that are not
 * up to date into one error.
 */
#include "mirror/run/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "github/redaction.h"
#include "net/http.h"

namespace mirror {

std::size_t RunReport::count(Outcome outcome) const {
  return static_cast<std::size_t>(std::ranges::count(repositories, outcome, &RepositoryOutcome::outcome));
}

std::uint64_t RunReport::bytes() const {
  std::uint64_t total = 0;
  for (const RepositoryOutcome& repository : repositories) total += repository.bytes;
  return total;
}

std::optional<base::Error> incompleteError(const RunReport& report) {
  std::string listed;
  std::size_t missing = 0, unlisted = 0;
  for (const RepositoryOutcome& repository : report.repositories) {
    if (isUpToDate(repository.outcome)) continue;
    ++missing;
    const std::string shown = repository.url.empty() ? "\"\"" : github::redactedUrl(repository.url);
    // Once one URL does not fit, later ones are just counted, however short, so the list stays an
    // unbroken run from the start. With 1000 bytes listed, a 30-byte URL makes 1030, over 1024,
    // and begins the "more" count.
    if (unlisted > 0 || listed.size() + shown.size() > kMaxListedUrls) {
      ++unlisted;
      continue;
    }
    if (!listed.empty()) listed += ", ";
    listed += shown;
  }
  if (missing == 0) return std::nullopt;
  if (unlisted > 0) listed += fmt::format(" and {} more", unlisted);
  return base::makeError("MirrorIncomplete", fmt::format("{} of {} repositories not mirrored: {}", missing,
                                                         report.repositories.size(), listed));
}

}  // namespace mirror
