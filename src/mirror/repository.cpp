#include "mirror/repository.h"

#include <fmt/format.h>

#include "mirror/download.h"
#include "mirror/locator.h"
#include "mirror/scratch.h"
#include "mirror/transcript.h"
#include "mirror/upload.h"

namespace mirror {
namespace {

RepositoryOutcome failed(const std::string& url, base::Error error) {
  // Printing and building the outcome go together here, so an early return cannot give a failure
  // without its line.
  printLine(error.text());
  return RepositoryOutcome{url, Outcome::Failed, std::move(error), 0};
}

}  // namespace

RepositoryOutcome mirrorRepository(const std::string& url, github::GitHubClient& github,
                                   const storage::Session& session) {
  auto locator = urlParse(url);
  if (!locator) return failed(url, locator.error());
  if (auto checked = checkLocator(*locator, url); !checked) return failed(url, checked.error());

  const github::ArchiveLookup lookup = github.getArchiveLink(locator->owner, locator->name, kArchiveFormat);
  if (!lookup.link) {
    const base::Error& cause = lookup.link.error();
    return failed(url, base::Error(cause.type(),
                                   fmt::format("{} returned error: {}", github::kLookupName, cause.text()), {}, cause));
  }

  const std::string archive_name = archiveName(locator->owner, locator->name, session.world().now());
  if (auto downloaded = downloadFile(lookup.link->toString(), scratchPath(archive_name)); !downloaded)
    return failed(url, downloaded.error());
  auto uploaded = uploadFile(archive_name, session);
  if (!uploaded) return failed(url, uploaded.error());
  return RepositoryOutcome{url, Outcome::Mirrored, std::nullopt, *uploaded};
}

}  // namespace mirror
