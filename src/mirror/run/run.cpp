#include "mirror/run/run.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/env.h"
#include "github/client.h"
#include "mirror/queue/dispatch.h"
#include "mirror/queue/queue_event.h"
#include "mirror/repository/pipeline.h"
#include "mirror/run/github_token.h"
#include "mirror/run/metrics.h"
#include "mirror/run/report.h"
#include "mirror/run/scheduler.h"
#include "mirror/run/settings.h"
#include "mirror/run/urls_list.h"
#include "mirror/transcript.h"
#include "storage/s3_client.h"
#include "storage/session.h"
#include "storage/sqs_client.h"

namespace mirror {
namespace {

Result<UrlsListRequest> readList(const storage::Session& session) {
  const storage::S3Client s3(session);
  const std::string bucket = base::env::get("AWS_S3_BUCKET");
  ASSIGN_OR_RETURN(const std::string document, s3.getObject(bucket, "config.json"));
  return decodeUrlsList(document);
}

MirrorOne mirrorWith(const std::string& token, const storage::Session& session, SkipUnchanged skip) {
  return [&token, &session, skip](const std::string& url) {
    github::GitHubClient github(token);
    return mirrorRepository(url, github, session, skip);
  };
}

// Reads the list and mirrors it, filling report.repositories.
Status mirrorList(const storage::Session& session, const std::optional<TokenSource>& token_source,
                  const Schedule& schedule, SkipUnchanged skip, RunReport& report) {
  ASSIGN_OR_RETURN(const std::string token, githubToken(token_source, session));
  ASSIGN_OR_RETURN(const UrlsListRequest list, readList(session));
  report.repositories = runList(list.Urls, schedule, mirrorWith(token, session, skip));
  return base::ok();
}

// The dispatcher: reads the list and queues it; the refused entries go into
// report.repositories.
Status dispatchList(const storage::Session& session, const storage::QueueAddress& queue,
                    const InvocationSource& invocation, RunReport& report) {
  ASSIGN_OR_RETURN(const UrlsListRequest list, readList(session));
  const Dispatch dispatch = dispatchMessages(list.Urls, queue.fifo, queue.fifo ? invocation.request_id() : "");
  report.repositories = dispatch.refused;
  return sendDispatch(dispatch, list.Urls, storage::SqsClient(session, queue));
}

// The worker: mirrors each record's repository and names the records that
// were not mirrored; report.repositories gets one outcome per record.
Result<std::string> work(const QueueEvent& event, const storage::Session& session,
                         const std::optional<TokenSource>& token_source, const Schedule& schedule, SkipUnchanged skip,
                         RunReport& report) {
  ASSIGN_OR_RETURN(const std::string token, githubToken(token_source, session));
  std::vector<std::string> urls;
  for (const QueueRecord& record : event.records) {
    if (record.body) {
      urls.push_back(*record.body);
    } else {
      base::Error error = base::makeError("QueueEventError",
                                          fmt::format("the SQS message {} has no body to mirror", record.message_id));
      printLine(error.text());
      report.repositories.push_back(RepositoryOutcome{"", Outcome::Failed, std::move(error), 0});
    }
  }
  std::vector<RepositoryOutcome> outcomes = runList(urls, schedule, mirrorWith(token, session, skip));
  std::vector<std::string> failed;
  auto outcome = outcomes.begin();
  for (const QueueRecord& record : event.records) {
    if (!record.body || !isUpToDate((outcome++)->outcome)) failed.push_back(record.message_id);
  }
  std::move(outcomes.begin(), outcomes.end(), std::back_inserter(report.repositories));
  return batchItemFailures(failed);
}

}  // namespace

Result<std::optional<std::string>> start(const InvocationSource& invocation) {
  const auto began = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(const RunSettings settings, readRunSettings());
  ASSIGN_OR_RETURN(const auto token_source, tokenSourceFromEnv());
  Schedule schedule{settings.concurrency, std::nullopt, {}};
  if (settings.deadline_margin) {
    if (const auto at = invocation.deadline()) schedule.last_start = *at - *settings.deadline_margin;
  }
  std::optional<QueueEvent> event;
  if (settings.queue) {
    ASSIGN_OR_RETURN(event, parseQueueEvent(invocation.payload()));
  }

  const storage::Credentials credentials = storage::credentialsFromEnv();
  auto session = storage::createSession(credentials, storage::configuredRegionFromEnv());
  if (!session) throw base::Abort(session.error());
  schedule.now = session->world().now;

  RunReport report;
  report.skip_unchanged = settings.skip_unchanged;
  const SkipUnchanged skip = settings.skip_unchanged ? SkipUnchanged::Yes : SkipUnchanged::No;
  std::optional<std::string> document;
  Status done = base::ok();
  if (event) {
    auto answer = work(*event, *session, token_source, schedule, skip, report);
    if (answer)
      document = std::move(*answer);
    else
      done = std::unexpected(std::move(answer).error());
  } else if (settings.queue) {
    done = dispatchList(*session, *settings.queue, invocation, report);
  } else {
    done = mirrorList(*session, token_source, schedule, skip, report);
  }
  report.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (settings.emf_metrics)
    printLine(emfLine(report, base::env::get("AWS_LAMBDA_FUNCTION_NAME"), session->world().now()));
  RETURN_IF_ERROR(done);
  // The queue roles signal their failures themselves: the worker in its
  // answer, the dispatcher by failing when a URL could not be queued.
  if (settings.fail_on_error && !settings.queue) {
    if (auto incomplete = incompleteError(report)) return std::unexpected(*std::move(incomplete));
  }
  return document;
}

}  // namespace mirror
