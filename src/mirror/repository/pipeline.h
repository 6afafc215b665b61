// The per-repository pipeline: locator, archive-link lookup, download,
// upload, clean-up.
#pragma once

#include <string>
#include <string_view>

#include "github/client.h"
#include "mirror/context.h"
#include "mirror/outcome.h"

namespace mirror {

// The archive format asked of the GitHub API.
inline constexpr std::string_view kArchiveFormat = "zipball";

// Mirrors the repository of url with the context's session, client, bucket
// and scratch root. Every failure is printed as one line (a failed
// transfer's twice) and comes back in the outcome; nothing is thrown for it.
// With settings.skip_unchanged the head and the marker are asked first (an
// unchanged repository gives one line and no transfer), the archive is
// stored with the commit it holds as metadata, and the marker follows it
// once it is stored. Whether it starts at all is the scheduler's to decide;
// a stop meanwhile removes the scratch file.
[[nodiscard]] RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github,
                                                 const RunContext& context);

}  // namespace mirror
