/*
 * Reads config.json from the configured bucket and takes each URL it lists through parsing,
 * checking, archive lookup, download and upload, one after another. One storage session serves
 * both the config read and the uploads, so it is created first. A step that fails prints its line
 * and ends that URL's turn only.
 */
#include "index.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/env.h"
#include "download.h"
#include "github/client.h"
#include "locator.h"
#include "storage/s3_client.h"
#include "storage/session.h"
#include "upload.h"
#include "urls_list.h"

namespace {

// Steps a-f for one URL: every failure is printed as one line and the run
// goes on with the next URL.
void mirrorRepository(const std::string& url, github::GitHubClient& github, const storage::Session& session) {
  auto locator = urlParse(url);
  if (!locator) return printLine(locator.error().text());
  if (auto checked = checkLocator(*locator, url); !checked) return printLine(checked.error().text());

  const github::ArchiveLookup lookup = github.getArchiveLink(locator->owner, locator->name, kArchiveFormat);
  if (!lookup.link)
    return printLine(fmt::format("{} returned error: {}", github::kLookupName, lookup.link.error().text()));

  // The clock is read once, so the scratch file and the upload share one name:
  // OWNER/NAME/STAMP.zip, under kScratchDir for the download and bare for uploadFile.
  const std::string archive_name =
      fmt::format("{}/{}/{}.zip", locator->owner, locator->name, archiveStamp(base::clock::now()));
  const std::string link_text = lookup.link->toString();
  const std::string scratch_path = fmt::format("{}{}", kScratchDir, archive_name);

  if (auto downloaded = downloadFile(link_text, scratch_path); !downloaded) return printLine(downloaded.error().text());
  if (auto uploaded = uploadFile(archive_name, session); !uploaded) printLine(uploaded.error().text());
}

}  // namespace

std::string archiveStamp(std::chrono::system_clock::time_point at) {
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024, 07:08:09 arrives as 124 and 2 and
  // gives "20240305-070809".
  const std::tm local = base::env::localTime(std::chrono::system_clock::to_time_t(at));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

void printText(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void printLine(std::string_view text) { printText(fmt::format("{}\n", text)); }

Status start() {
  const storage::Credentials credentials = storage::credentialsFromEnv();
  auto session = storage::createSession(credentials, storage::configuredRegionFromEnv());
  if (!session) throw base::Abort(session.error());
  const storage::S3Client s3(*session);

  github::GitHubClient github(base::env::get("GITHUB_API_TOKEN"));
  const std::string bucket = base::env::get("AWS_S3_BUCKET");

  ASSIGN_OR_RETURN(const std::string document, s3.getObject(bucket, "config.json"));
  ASSIGN_OR_RETURN(const UrlsListRequest list, decodeUrlsList(document));
  // mirrorRepository returns nothing, so start() reports success even when no repository could be
  // mirrored; the printed lines are the only trace.
  for (const std::string& url : list.Urls) mirrorRepository(url, github, *session);
  return base::ok();
}
