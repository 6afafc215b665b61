#include "mirror/repository.h"

#include <fmt/format.h>

#include "mirror/download.h"
#include "mirror/locator.h"
#include "mirror/scratch.h"
#include "mirror/transcript.h"
#include "mirror/upload.h"

namespace mirror {

void mirrorRepository(const std::string& url, github::GitHubClient& github, const storage::Session& session) {
  auto locator = urlParse(url);
  if (!locator) return printLine(locator.error().text());
  if (auto checked = checkLocator(*locator, url); !checked) return printLine(checked.error().text());

  const github::ArchiveLookup lookup = github.getArchiveLink(locator->owner, locator->name, kArchiveFormat);
  if (!lookup.link)
    return printLine(fmt::format("{} returned error: {}", github::kLookupName, lookup.link.error().text()));

  const std::string archive_name = archiveName(locator->owner, locator->name, session.world().now());
  if (auto downloaded = downloadFile(lookup.link->toString(), scratchPath(archive_name)); !downloaded)
    return printLine(downloaded.error().text());
  if (auto uploaded = uploadFile(archive_name, session); !uploaded) printLine(uploaded.error().text());
}

}  // namespace mirror
