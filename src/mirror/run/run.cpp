#include "mirror/run/run.h"

#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "github/client.h"
#include "mirror/queue/dispatch.h"
#include "mirror/queue/queue_event.h"
#include "mirror/queue/worker.h"
#include "mirror/repository/pipeline.h"
#include "mirror/run/accounts.h"
#include "mirror/run/github_access.h"
#include "mirror/run/metrics.h"
#include "mirror/run/report.h"
#include "mirror/run/scheduler.h"
#include "mirror/run/settings.h"
#include "mirror/run/urls_list.h"
#include "mirror/scratch.h"
#include "mirror/transcript.h"
#include "storage/s3_client.h"
#include "storage/session.h"
#include "storage/sqs_client.h"

namespace mirror {
namespace {

Result<UrlsListRequest> readList(const RunContext& context) {
  const storage::S3Client s3(context.session, context.client);
  ASSIGN_OR_RETURN(const std::string document, s3.getObject(context.bucket, "config.json"));
  return decodeUrlsList(document);
}

Schedule scheduleOf(const RunContext& context, const GitHubAccess& github) {
  Schedule schedule{context.settings.concurrency, std::nullopt, context.world().now, &context.stop};
  schedule.hosts = context.settings.github;
  if (context.settings.deadline_margin && context.invocation.deadline)
    schedule.last_start = *context.invocation.deadline - *context.settings.deadline_margin;
  if (context.settings.rate_limit == RateLimit::Wait)
    schedule.rate_limit_shut = [&github] { return github.rateLimitShutUntil(); };
  return schedule;
}

// Mirrors urls through the scheduler, with a GitHub client of the run's
// sign-in per repository; pushed_at holds the listings' push times by URL.
std::vector<RepositoryOutcome> mirrorUrls(std::span<const std::string> urls, GitHubAccess& github,
                                          const RunContext& context,
                                          const std::map<std::string, std::string, std::less<>>& pushed_at = {}) {
  return runList(urls, scheduleOf(context, github), [&](const std::string& url) {
    github::GitHubClient client = github.client();
    const auto listed = pushed_at.find(url);
    // Bundles are fetched from the GitHub's git host, which is its web host.
    return mirrorRepository(
        url, client, context,
        GitAccess{.origin = "https://" + context.settings.github.web, .token = github.token().value_or("")},
        listed != pushed_at.end() ? listed->second : std::string_view());
  });
}

// The run's list: the "urls" as they are, followed by the repositories of
// the "accounts" (asked of GitHub only when there are any). An App's
// installation token never asks for the own login (GitHub refuses it).
ExpandedList expandedList(const UrlsListRequest& list, GitHubAccess& github) {
  if (list.accounts.empty()) return ExpandedList{list.Urls, {}, {}};
  github::GitHubClient client = github.client();
  return expandList(list, client, github.installation() ? TokenKind::Installation : TokenKind::Personal);
}

// The accounts that could not be listed follow the list's outcomes.
void addFailedAccounts(ExpandedList& expanded, RunReport& report) {
  std::move(expanded.failed.begin(), expanded.failed.end(), std::back_inserter(report.repositories));
}

// Reads the list and mirrors it, filling report.repositories.
Status mirrorList(const RunContext& context, const SignIn& sign_in, RunReport& report) {
  ASSIGN_OR_RETURN(const std::unique_ptr<GitHubAccess> github, GitHubAccess::signIn(sign_in, context));
  ASSIGN_OR_RETURN(const UrlsListRequest list, readList(context));
  ExpandedList expanded = expandedList(list, *github);
  report.repositories = mirrorUrls(expanded.urls, *github, context, expanded.pushed_at);
  addFailedAccounts(expanded, report);
  return base::ok();
}

// The dispatcher: reads the list (signing in only when it names accounts)
// and queues it; the refused entries go into report.repositories.
Status dispatchList(const RunContext& context, const storage::QueueAddress& queue, const SignIn& sign_in,
                    RunReport& report) {
  ASSIGN_OR_RETURN(const UrlsListRequest list, readList(context));
  ExpandedList expanded{list.Urls, {}, {}};
  if (!list.accounts.empty()) {
    ASSIGN_OR_RETURN(const std::unique_ptr<GitHubAccess> github, GitHubAccess::signIn(sign_in, context));
    expanded = expandedList(list, *github);
  }
  const Dispatch dispatch = dispatchMessages(expanded.urls, queue.fifo, queue.fifo ? context.invocation.request_id : "",
                                             context.settings.github);
  report.repositories = dispatch.refused;
  addFailedAccounts(expanded, report);
  return sendDispatch(dispatch, expanded.urls, storage::SqsClient(context.session, queue, context.client));
}

// The worker: report.repositories gets one outcome per record.
Result<std::string> work(const QueueEvent& event, const RunContext& context, const SignIn& sign_in, RunReport& report) {
  ASSIGN_OR_RETURN(const std::unique_ptr<GitHubAccess> github, GitHubAccess::signIn(sign_in, context));
  return workQueueEvent(
      event, [&](std::span<const std::string> urls) { return mirrorUrls(urls, *github, context); },
      report.repositories);
}

}  // namespace

Result<std::optional<std::string>> start(const Invocation& invocation, const Process& process) {
  const auto began = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(const RunSettings settings, readRunSettings());
  ASSIGN_OR_RETURN(const SignIn sign_in, signInFromEnv());
  std::optional<QueueEvent> event;
  if (settings.queue) {
    ASSIGN_OR_RETURN(event, parseQueueEvent(invocation.payload));
  }

  const storage::Credentials credentials = storage::credentialsFromEnv();
  auto session = storage::createSession(credentials, storage::configuredRegionFromEnv(), process.world);
  if (!session) throw base::Abort(session.error());
  const RunContext context{*session,
                           process.transport,
                           process.client,
                           process.stop,
                           base::env::get("AWS_S3_BUCKET"),
                           process.scratch_root,
                           invocation,
                           settings};

  RunReport report;
  std::optional<std::string> document;
  Status done = base::ok();
  if (event) {
    auto answer = work(*event, context, sign_in, report);
    if (answer)
      document = std::move(*answer);
    else
      done = std::unexpected(std::move(answer).error());
  } else if (settings.queue) {
    done = dispatchList(context, *settings.queue, sign_in, report);
  } else {
    done = mirrorList(context, sign_in, report);
  }
  report.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (settings.emf_metrics)
    printLine(emfLine(report, settings, base::env::get("AWS_LAMBDA_FUNCTION_NAME"), context.world().now()));
  RETURN_IF_ERROR(done);
  // The queue roles signal their failures themselves: the worker in its
  // answer, the dispatcher by failing when a URL could not be queued.
  if (settings.fail_on_error && !settings.queue) {
    if (auto incomplete = incompleteError(report)) return std::unexpected(*std::move(incomplete));
  }
  return document;
}

}  // namespace mirror
