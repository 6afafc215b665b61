// The per-repository pipeline: locator, archive-link lookup, download,
// upload, clean-up.
#pragma once

#include <string>
#include <string_view>

#include "github/client.h"
#include "mirror/run/report.h"
#include "storage/session.h"

namespace mirror {

// The archive format asked of the GitHub API.
inline constexpr std::string_view kArchiveFormat = "zipball";

// Whether a repository whose head has not moved since its last stored
// archive is skipped (incremental.h).
enum class SkipUnchanged { No, Yes };

// Mirrors the repository of url. Every failure is printed as one line (a
// failed transfer's twice: by the upload and here) and comes back in the
// outcome; nothing is thrown for it. With SkipUnchanged::Yes the head and the
// marker are asked first (an unchanged repository gives one line and no
// transfer), the archive is stored with the commit it holds as metadata, and
// the marker follows it once it is stored.
// Once base::processStop() has begun it starts nothing (the outcome is
// NotStarted, no line); a stop meanwhile removes the scratch file.
[[nodiscard]] RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github,
                                                 const storage::Session& session,
                                                 SkipUnchanged skip = SkipUnchanged::No);

}  // namespace mirror
