// The per-repository pipeline: locator, archive-link lookup, download,
// upload, clean-up.
#pragma once

#include <string>
#include <string_view>

#include "github/client.h"
#include "storage/session.h"

namespace mirror {

// The archive format asked of the GitHub API.
inline constexpr std::string_view kArchiveFormat = "zipball";

// Mirrors the repository of url: every failure is printed as one line and
// the run goes on with the next URL.
void mirrorRepository(const std::string& url, github::GitHubClient& github, const storage::Session& session);

}  // namespace mirror
