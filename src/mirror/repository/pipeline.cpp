#include "mirror/repository/pipeline.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "mirror/incremental/archive_commit.h"
#include "mirror/incremental/bundle_marker.h"
#include "mirror/incremental/marker.h"
#include "mirror/repository/bundle.h"
#include "mirror/repository/download.h"
#include "mirror/repository/locator.h"
#include "mirror/repository/retention.h"
#include "mirror/repository/stream_transfer.h"
#include "mirror/repository/stream_writer.h"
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

// The archive link; else what became of the repository: not started for
// GitHub's rate limit, or failed with the lookup's error (printed).
std::expected<net::Url, RepositoryOutcome> archiveLink(const std::string& url, github::GitHubClient& github,
                                                       const RepoLocator& locator) {
  github::ArchiveLookup lookup = github.getArchiveLink(locator.owner, locator.name, kArchiveFormat);
  if (!lookup.link) {
    const base::Error& cause = lookup.link.error();
    if (const auto* limited = github::rateLimitFault(cause))
      return std::unexpected(notStartedForRateLimit(url, limited->resets_at));
    return std::unexpected(failed(
        url,
        base::Error(cause.type(), fmt::format("{} returned error: {}", github::kLookupName, cause.text()), {}, cause)));
  }
  return *std::move(lookup.link);
}

// The options of an archive stamped at stamp: the run's storage settings, and
// the commit's metadata when there is a commit to record.
std::vector<storage::UploadOption> archiveOptions(const RunContext& context, base::TimePoint stamp,
                                                  const std::optional<std::string>& commit) {
  std::vector<storage::UploadOption> options = {
      [fields = archiveFields(context.settings.storage, stamp)](storage::UploadOptions& o) { o.object = fields; }};
  if (commit) options.push_back([id = *commit](storage::UploadOptions& o) { o.metadata.emplace_back("commit", id); });
  return options;
}

// With REPOMIRROR_KEEP, the repository's archives of the stored one's format
// beyond the newest N go.
void keepNewest(const RunContext& context, const RepoLocator& locator, const std::string& stored,
                std::string_view extension) {
  if (const auto keep = context.settings.storage.keep)
    pruneArchives(locator, stored, extension, *keep, storage::S3Client(context.session, context.client),
                  context.bucket);
}

// The zip archive goes from the download straight into the upload. A
// download that breaks off is tried again from the lookup, as its link may
// have expired; every try was aborted, so nothing partial is ever stored. The
// commit comes from the answer's head (the zip comment at the archive's end
// arrives after the upload had to name it). at is set to the stamp time.
RepositoryOutcome mirrorZipStreamed(const std::string& url, const RepoLocator& locator, github::GitHubClient& github,
                                    const RunContext& context, storage::S3Client* markers, const HeadCheck& check,
                                    std::string_view pushed_at, std::optional<base::TimePoint>& at) {
  const auto commitOf = [&](const net::Headers& answer) {
    return archiveCommit(std::nullopt, dispositionShortCommit(answer.get("Content-Disposition")), check.head);
  };
  const OptionsForAnswer options = [&](const net::Headers& answer) {
    return archiveOptions(context, *at, markers != nullptr ? commitOf(answer) : std::nullopt);
  };
  std::optional<std::string> archive_name;  // one key for every try
  for (int attempt = 1;; ++attempt) {
    auto link = archiveLink(url, github, locator);
    if (!link) return std::move(link).error();
    if (!archive_name) {
      at = context.world().now();
      archive_name = archiveName(locator.owner, locator.name, *at);
    }
    StreamOutcome streamed = streamArchive(link->toString(), *archive_name, context, options);
    if (!streamed.error) {
      if (markers != nullptr)
        recordStored(locator, *archive_name, commitOf(streamed.answer), check, *markers, context.bucket, pushed_at);
      keepNewest(context, locator, *archive_name, ".zip");
      return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, streamed.size};
    }
    if (!streamed.download_broke || attempt == kStreamAttempts || context.stop.stopping())
      return failed(url, *std::move(streamed.error));
    context.world().sleep(kStreamRetryPause);
  }
}

// The zip archive of the default branch; at is set to the archive's stamp time.
RepositoryOutcome mirrorZip(const std::string& url, const RepoLocator& locator, github::GitHubClient& github,
                            const RunContext& context, std::string_view pushed_at, std::optional<base::TimePoint>& at) {
  std::optional<storage::S3Client> markers;  // only when unchanged repositories are skipped
  HeadCheck check;
  if (context.settings.skip_unchanged) {
    markers.emplace(context.session, context.client);
    check = checkHead(locator, github, *markers, context.bucket, pushed_at);
    if (check.unchanged) {
      printLine(unchangedLine(check.stored_key, url));
      return RepositoryOutcome{url, Outcome::Unchanged, std::nullopt, 0};
    }
  }

  if (context.settings.stream)
    return mirrorZipStreamed(url, locator, github, context, markers ? &*markers : nullptr, check, pushed_at, at);

  auto link = archiveLink(url, github, locator);
  if (!link) return std::move(link).error();

  at = context.world().now();
  const std::string archive_name = archiveName(locator.owner, locator.name, *at);
  const std::string scratch = scratchPath(context.scratch_root, archive_name);
  // The scratch file lives from the download's end to the upload's clean-up;
  // a stop in between removes it.
  auto removal = context.stop.removeOnStop(scratch);
  if (!removal) return failed(url, removal.error());
  net::Headers answer;
  if (auto downloaded = downloadFile(link->toString(), scratch, context.client, context.stop, &answer); !downloaded)
    return failed(url, downloaded.error());

  // What the archive itself says it holds, read before the upload removes it.
  std::optional<std::string> commit;
  if (markers)
    commit =
        archiveCommit(zipCommentCommit(scratch), dispositionShortCommit(answer.get("Content-Disposition")), check.head);
  const std::vector<storage::UploadOption> metadata = archiveOptions(context, *at, commit);
  auto uploaded = uploadFile(archive_name, context, metadata);
  if (!uploaded) return failed(url, uploaded.error().error, uploaded.error().in_transfer ? 2 : 1);
  if (markers) recordStored(locator, archive_name, commit, check, *markers, context.bucket, pushed_at);
  keepNewest(context, locator, archive_name, ".zip");
  return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, *uploaded};
}

// The git bundle of every branch and tag, stamped at.
RepositoryOutcome mirrorBundle(const std::string& url, const RepoLocator& locator, const RunContext& context,
                               const GitAccess& git, base::TimePoint at) {
  const RunSettings& settings = context.settings;
  BundleJob job{url,
                {gitUrl(git.origin, locator.owner, locator.name), git.token},
                bundleName(locator.owner, locator.name, at),
                std::nullopt,
                settings.skip_unchanged,
                settings.skip_unchanged ? settings.bundle_chain : 0};
  std::optional<storage::S3Client> markers;  // only when unchanged repositories are skipped
  if (settings.skip_unchanged) {
    markers.emplace(context.session, context.client);
    job.previous = readBundleMarker(locator, *markers, context.bucket);
  }
  auto stored = storeBundle(job, context.client, streamedWriters(context, at));
  if (!stored) {
    const base::Error& cause = stored.error();
    return failed(url,
                  base::Error(cause.type(), fmt::format("bundle {} not stored: {}", job.key, cause.text()), {}, cause));
  }
  if (stored->unchanged) {
    printLine(unchangedLine(stored->marker.key, url));
    return RepositoryOutcome{url, Outcome::Unchanged, std::nullopt, 0};
  }
  if (markers) writeBundleMarker(locator, stored->marker, *markers, context.bucket);
  if (const auto keep = settings.storage.keep)
    pruneArchives(locator, job.key, ".bundle", *keep, storage::S3Client(context.session, context.client),
                  context.bucket);
  return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, stored->bytes};
}

// One outcome of the two formats' (see mirrorRepository).
RepositoryOutcome combined(RepositoryOutcome zip, RepositoryOutcome bundle) {
  if (zip.outcome == Outcome::Failed) return zip;
  if (bundle.outcome == Outcome::Failed) return bundle;
  const bool stored = zip.outcome == Outcome::Mirrored || bundle.outcome == Outcome::Mirrored;
  return RepositoryOutcome{zip.url, stored ? Outcome::Mirrored : Outcome::Unchanged, std::nullopt,
                           zip.bytes + bundle.bytes};
}

}  // namespace

RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github, const RunContext& context,
                                   const GitAccess& git, std::string_view pushed_at) {
  auto locator = urlParse(url, github.hosts());
  if (!locator) return failed(url, locator.error());
  if (auto checked = checkLocator(*locator, url); !checked) return failed(url, checked.error());

  const Formats& formats = context.settings.formats;
  std::optional<base::TimePoint> at;  // both formats of a repository share the stamp
  std::optional<RepositoryOutcome> zip;
  if (formats.zip) zip = mirrorZip(url, *locator, github, context, pushed_at, at);
  if (!formats.bundle) return *std::move(zip);
  if (context.stop.stopping())
    return zip ? *std::move(zip) : RepositoryOutcome{url, Outcome::NotStarted, std::nullopt, 0};
  RepositoryOutcome bundle = mirrorBundle(url, *locator, context, git, at.value_or(context.world().now()));
  return zip ? combined(*std::move(zip), std::move(bundle)) : bundle;
}

}  // namespace mirror
