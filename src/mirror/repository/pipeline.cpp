#include "mirror/repository/pipeline.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "mirror/incremental/archive_commit.h"
#include "mirror/incremental/marker.h"
#include "mirror/repository/download.h"
#include "mirror/repository/locator.h"
#include "mirror/repository/upload.h"
#include "mirror/scratch.h"
#include "mirror/transcript.h"

namespace mirror {
namespace {

// The one place a repository's failure is printed. A failed transfer has
// always shown its error twice: once as the upload's line and once as the
// repository's.
RepositoryOutcome failed(const std::string& url, base::Error error, int lines = 1) {
  for (int i = 0; i < lines; ++i) printLine(error.text());
  return RepositoryOutcome{url, Outcome::Failed, std::move(error), 0};
}

}  // namespace

RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github, const RunContext& context) {
  auto locator = urlParse(url);
  if (!locator) return failed(url, locator.error());
  if (auto checked = checkLocator(*locator, url); !checked) return failed(url, checked.error());

  std::optional<storage::S3Client> markers;  // only when unchanged repositories are skipped
  HeadCheck check;
  if (context.settings.skip_unchanged) {
    markers.emplace(context.session, context.client);
    check = checkHead(*locator, github, *markers, context.bucket);
    if (check.unchanged) {
      printLine(unchangedLine(check.stored_key, url));
      return RepositoryOutcome{url, Outcome::Unchanged, std::nullopt, 0};
    }
  }

  const github::ArchiveLookup lookup = github.getArchiveLink(locator->owner, locator->name, kArchiveFormat);
  if (!lookup.link) {
    const base::Error& cause = lookup.link.error();
    return failed(url, base::Error(cause.type(),
                                   fmt::format("{} returned error: {}", github::kLookupName, cause.text()), {}, cause));
  }

  const std::string archive_name = archiveName(locator->owner, locator->name, context.world().now());
  const std::string scratch = scratchPath(context.scratch_root, archive_name);
  // The scratch file lives from the download's end to the upload's clean-up;
  // a stop in between removes it.
  auto removal = context.stop.removeOnStop(scratch);
  if (!removal) return failed(url, removal.error());
  net::Headers answer;
  if (auto downloaded = downloadFile(lookup.link->toString(), scratch, context.client, context.stop, &answer);
      !downloaded)
    return failed(url, downloaded.error());

  // What the archive itself says it holds, read before the upload removes it.
  std::optional<std::string> commit;
  std::vector<storage::UploadOption> metadata;
  if (markers) {
    commit =
        archiveCommit(zipCommentCommit(scratch), dispositionShortCommit(answer.get("Content-Disposition")), check.head);
    if (commit)
      metadata.push_back(
          [id = *commit](storage::UploadOptions& options) { options.metadata.emplace_back("commit", id); });
  }
  auto uploaded = uploadFile(archive_name, context, metadata);
  if (!uploaded) return failed(url, uploaded.error().error, uploaded.error().in_transfer ? 2 : 1);
  if (markers) recordStored(*locator, archive_name, commit, check, *markers, context.bucket);
  return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, *uploaded};
}

}  // namespace mirror
