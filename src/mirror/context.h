// The run context: what one invocation works with, built once by the run
// (mirror/run) and handed down to every step. Nothing below the run reads the
// environment or a process-wide object; whatever a step needs is here.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/stop.h"
#include "github/hosts.h"
#include "mirror/storage_options.h"
#include "net/http.h"
#include "storage/session.h"
#include "storage/sqs_client.h"

namespace mirror {

inline constexpr int kMaxConcurrency = 32;
// The longest invocation the host allows is 900 s; a larger margin would
// keep every repository from starting.
inline constexpr int kMaxDeadlineMargin = 900;

// What the run does with a request GitHub refuses for its rate limit.
enum class RateLimit {
  Fail,  // the refusal fails the request, as any other answer would
  Wait,  // tried again after the wait GitHub asks for (github/rate_limit.h)
};

// The run's opt-in settings, each from its own REPOMIRROR_* variable, read
// and checked once per invocation before anything is touched
// (run/settings.h). A new setting is a field here, read there.
// REPOMIRROR_FORMATS: what is kept of each repository.
struct Formats {
  bool zip = true;      // GitHub's zip archive of the default branch
  bool bundle = false;  // a git bundle of every branch and tag
  friend bool operator==(const Formats&, const Formats&) = default;
};
// REPOMIRROR_BUNDLE_CHAIN takes 1 .. this.
inline constexpr int kMaxBundleChain = 1000;

struct RunSettings {
  int concurrency = 1;         // REPOMIRROR_CONCURRENCY: repositories in flight, 1 .. kMaxConcurrency
  bool emf_metrics = false;    // REPOMIRROR_METRICS=emf: one metrics line at the end
  bool fail_on_error = false;  // REPOMIRROR_FAIL_ON_ERROR=true|false: an incomplete run fails
  // REPOMIRROR_DEADLINE_MARGIN=SECONDS (0 .. kMaxDeadlineMargin): no
  // repository starts when less than this is left of the invocation.
  std::optional<std::chrono::seconds> deadline_margin;
  // REPOMIRROR_QUEUE_URL: the queue of the dispatcher and worker roles.
  std::optional<storage::QueueAddress> queue;
  // REPOMIRROR_SKIP_UNCHANGED=true|false: a repository whose head has not
  // moved since its last stored archive is not mirrored again.
  bool skip_unchanged = false;
  // REPOMIRROR_FORMATS=zip|bundle|zip,bundle.
  Formats formats;
  // REPOMIRROR_BUNDLE_CHAIN=K (1 .. kMaxBundleChain): with skip_unchanged,
  // up to K-1 incremental bundles follow a complete one; 0 (unset): every
  // bundle is complete.
  int bundle_chain = 0;
  // REPOMIRROR_RATE_LIMIT=wait|fail.
  RateLimit rate_limit = RateLimit::Fail;
  // REPOMIRROR_STREAM=true|false: each archive goes from the download into
  // the upload as it arrives, with no scratch file.
  bool stream = false;
  // How archives are stored and how many are kept.
  StorageSettings storage;
  // REPOMIRROR_GITHUB_URL=https://HOST: the GitHub the run talks to (its API
  // and its web and git host); github.com when unset.
  github::Hosts github = github::gitHubDotCom();
};

// What the host gave the invocation.
struct Invocation {
  std::string payload;
  std::string request_id;
  std::optional<base::TimePoint> deadline;  // none when the host gave none
};

// One invocation's context. The references are lent by the process (see
// mirror::Process in run/run.h) and outlive the run.
struct RunContext {
  const storage::Session& session;  // the AWS session; its world() is the run's clock and chance
  net::Transport& transport;        // one request each, no redirects (the GitHub client's)
  net::Client& client;              // redirects followed over transport (downloads, AWS services)
  base::StopRegistry& stop;         // what a stop of the process must undo is registered here
  std::string bucket;               // AWS_S3_BUCKET: the list, the archives, the markers
  std::string scratch_root;         // the directory the scratch files live in, ending in "/"
  Invocation invocation;
  RunSettings settings;

  [[nodiscard]] const base::World& world() const { return session.world(); }
};

}  // namespace mirror
