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
// once it is stored. pushed_at is the account listing's time of the
// repository's last push ("" when it was not listed): it can tell an
// unchanged repository without the head query, and goes into the marker.
// The URL must name the client's GitHub (github.hosts()). A lookup that
// GitHub's rate limit keeps from being sent (github::rateLimitFault) leaves
// the repository not started (notStartedForRateLimit). Whether it starts at
// all is the scheduler's to decide; a stop meanwhile removes the scratch
// file.
// The git host a bundle is fetched from, and the token it is given.
struct GitAccess {
  std::string origin = "https://github.com";  // OWNER/NAME.git is fetched from here
  std::string token;                          // sent to origin only, as Basic auth
};

// With settings.formats.bundle the repository is also (or, without
// formats.zip, only) kept as a git bundle, OWNER/NAME/STAMP.bundle with the
// zip's stamp, streamed into the bucket (bundle.h); with skip_unchanged its
// refs are compared with the bundle marker's first. Both formats: the
// outcome is Failed when either failed (the first failure's error), Mirrored
// when either stored something (bytes summed), else Unchanged.
[[nodiscard]] RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github,
                                                 const RunContext& context, const GitAccess& git = {},
                                                 std::string_view pushed_at = {});

}  // namespace mirror
