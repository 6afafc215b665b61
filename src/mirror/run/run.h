// The run: the handler the host calls once per invocation.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/stop.h"
#include "mirror/context.h"
#include "mirror/scratch.h"
#include "net/http.h"

namespace mirror {

// What the process lends every run: the stop registry the host's stop runs,
// the HTTP stack, and the world the storage session is made with. Each
// outlives every run.
struct Process {
  base::StopRegistry& stop;
  net::Transport& transport;
  net::Client& client;  // over transport
  const base::World& world;
  // Where scratch files live, ending in "/"; tests give each run its own.
  std::string scratch_root = std::string(kScratchDir);
};

// Mirrors every repository of the bucket's config.json: one after the other,
// or side by side with REPOMIRROR_CONCURRENCY (see scheduler.h). The run's
// context (mirror/context.h) is built here once, from the environment, the
// invocation and the process, and handed down. Failures of single
// repositories are printed as lines on standard output and the run goes on.
// Returns an error when a REPOMIRROR_* setting is invalid (before anything is
// touched), when the list cannot be read or decoded, and with
// REPOMIRROR_FAIL_ON_ERROR=true when a repository was not mirrored
// (incompleteError); throws base::Abort with the creation error when the
// storage session cannot be created. With REPOMIRROR_METRICS=emf the last
// line printed is the run report as metrics (emfLine), also when the list
// could not be read.
//
// With REPOMIRROR_QUEUE_URL the payload chooses the role. An SQS event
// (parseQueueEvent) makes the run a worker (queue/worker.h): it mirrors the
// repository of each record's body and succeeds with the batchItemFailures
// document naming the records not mirrored (REPOMIRROR_FAIL_ON_ERROR does not
// apply); an event that says it is SQS but is malformed fails before anything
// is touched. Any other payload makes it the dispatcher: the list is read as
// above and queued (dispatch.h), nothing is mirrored, and the run fails when
// a URL could not be queued. The success document is none in every other
// case ("null").
Result<std::optional<std::string>> start(const Invocation& invocation, const Process& process);

}  // namespace mirror
