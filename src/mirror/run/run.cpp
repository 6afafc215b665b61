#include "mirror/run/run.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "github/client.h"
#include "mirror/queue/dispatch.h"
#include "mirror/queue/queue_event.h"
#include "mirror/queue/worker.h"
#include "mirror/repository/pipeline.h"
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
  if (context.settings.deadline_margin && context.invocation.deadline)
    schedule.last_start = *context.invocation.deadline - *context.settings.deadline_margin;
  if (context.settings.rate_limit == RateLimit::Wait)
    schedule.rate_limit_shut = [&github] { return github.rateLimitShutUntil(); };
  return schedule;
}

// Mirrors urls through the scheduler, with a GitHub client of the run's
// sign-in per repository.
std::vector<RepositoryOutcome> mirrorUrls(std::span<const std::string> urls, GitHubAccess& github,
                                          const RunContext& context) {
  return runList(urls, scheduleOf(context, github), [&](const std::string& url) {
    github::GitHubClient client = github.client();
    return mirrorRepository(url, client, context,
                            GitAccess{.origin = "https://github.com", .token = github.token().value_or("")});
  });
}

// Reads the list and mirrors it, filling report.repositories.
Status mirrorList(const RunContext& context, const SignIn& sign_in, RunReport& report) {
  ASSIGN_OR_RETURN(const std::unique_ptr<GitHubAccess> github, GitHubAccess::signIn(sign_in, context));
  ASSIGN_OR_RETURN(const UrlsListRequest list, readList(context));
  report.repositories = mirrorUrls(list.Urls, *github, context);
  return base::ok();
}

// The dispatcher: reads the list and queues it; the refused entries go into
// report.repositories.
Status dispatchList(const RunContext& context, const storage::QueueAddress& queue, RunReport& report) {
  ASSIGN_OR_RETURN(const UrlsListRequest list, readList(context));
  const Dispatch dispatch = dispatchMessages(list.Urls, queue.fifo, queue.fifo ? context.invocation.request_id : "");
  report.repositories = dispatch.refused;
  return sendDispatch(dispatch, list.Urls, storage::SqsClient(context.session, queue, context.client));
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
    done = dispatchList(context, *settings.queue, report);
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
