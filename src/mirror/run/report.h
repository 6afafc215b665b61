// The run report: what became of each repository of the list, and what the
// optional readers make of it (the failure signal; the metrics line is in
// metrics.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mirror/outcome.h"

namespace mirror {

struct RunReport {
  std::vector<RepositoryOutcome> repositories;  // one per list entry, in list order
  std::chrono::milliseconds duration{};         // from the handler's start to the report

  [[nodiscard]] std::size_t count(Outcome outcome) const;
  [[nodiscard]] std::uint64_t bytes() const;  // stored, over all repositories
};

// Cap on the URLs an incomplete-run error lists, in bytes: enough for a
// screenful, and the host's error metric and destinations need no more.
inline constexpr std::size_t kMaxListedUrls = 1024;

// When a repository failed or was not started (an unchanged one is fine): the error "MirrorIncomplete",
// "K of N repositories not mirrored: URL, URL" in list order with
// credentials hidden, listing URLs up to kMaxListedUrls bytes and then
// "and M more". None when every repository was mirrored.
[[nodiscard]] std::optional<base::Error> incompleteError(const RunReport& report);

}  // namespace mirror
