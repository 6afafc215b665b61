// The per-repository pipeline: locator, archive-link lookup, download,
// upload, clean-up.
#pragma once

#include <string>
#include <string_view>

#include "github/client.h"
#include "mirror/report.h"
#include "storage/session.h"

namespace mirror {

// The archive format asked of the GitHub API.
inline constexpr std::string_view kArchiveFormat = "zipball";

// Mirrors the repository of url. Every failure is printed as one line (a
// failed transfer's twice: by the upload and here) and comes back in the
// outcome; nothing is thrown for it.
[[nodiscard]] RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github,
                                                 const storage::Session& session);

}  // namespace mirror
