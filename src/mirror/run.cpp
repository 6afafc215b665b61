/*
 * Runs one mirroring pass: settings and token source are read first, then the storage session is
 * created, the list fetched and each URL handed to the scheduler. The report is filled through a
 * reference, so timing and metrics can be completed even when the list step fails.
 */
#include "mirror/run.h"

#include <string>

#include "base/env.h"
#include "github/client.h"
#include "mirror/github_token.h"
#include "mirror/metrics.h"
#include "mirror/report.h"
#include "mirror/repository.h"
#include "mirror/scheduler.h"
#include "mirror/settings.h"
#include "mirror/transcript.h"
#include "mirror/urls_list.h"
#include "storage/s3_client.h"
#include "storage/session.h"

namespace mirror {
namespace {

// Reads the list and mirrors it, filling report.repositories.
Status mirrorList(const storage::Session& session, const std::optional<TokenSource>& token_source,
                  const Schedule& schedule, RunReport& report) {
  const storage::S3Client s3(session);
  ASSIGN_OR_RETURN(const std::string token, githubToken(token_source, session));
  const std::string bucket = base::env::get("AWS_S3_BUCKET");

  ASSIGN_OR_RETURN(const std::string document, s3.getObject(bucket, "config.json"));
  ASSIGN_OR_RETURN(const UrlsListRequest list, decodeUrlsList(document));
  report.repositories = runList(list.Urls, schedule, [&](const std::string& url) {
    // Each call makes its own client, so repositories mirrored side by side do not share one.
    github::GitHubClient github(token);
    return mirrorRepository(url, github, session);
  });
  return base::ok();
}

}  // namespace

Status start(const DeadlineSource& deadline) {
  // A steady clock keeps the duration right when the wall clock is adjusted.
  const auto began = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(const RunSettings settings, readRunSettings());
  ASSIGN_OR_RETURN(const auto token_source, tokenSourceFromEnv());
  Schedule schedule{settings.concurrency, std::nullopt, {}};
  if (settings.deadline_margin) {
    // A deadline of 12:15:00 with a margin of 60 seconds gives 12:14:00. Without a deadline,
    // last_start stays empty.
    if (const auto at = deadline()) schedule.last_start = *at - *settings.deadline_margin;
  }

  const storage::Credentials credentials = storage::credentialsFromEnv();
  auto session = storage::createSession(credentials, storage::configuredRegionFromEnv());
  if (!session) throw base::Abort(session.error());
  schedule.now = session->world().now;

  RunReport report;
  // The status is kept rather than returned at once, because the duration and the metrics line
  // must come out first.
  const Status listed = mirrorList(*session, token_source, schedule, report);
  report.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (settings.emf_metrics)
    printLine(emfLine(report, base::env::get("AWS_LAMBDA_FUNCTION_NAME"), session->world().now()));
  // A list error takes precedence over incompleteError.
  RETURN_IF_ERROR(listed);
  if (settings.fail_on_error) {
    if (auto incomplete = incompleteError(report)) return std::unexpected(*std::move(incomplete));
  }
  return base::ok();
}

}  // namespace mirror
