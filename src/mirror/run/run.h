// The run: the handler the host calls once per invocation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace mirror {

// Where the run learns the invocation's deadline (none when the host gave
// none). Asked only when REPOMIRROR_DEADLINE_MARGIN is set.
using DeadlineSource = std::function<std::optional<std::chrono::system_clock::time_point>()>;

// What the run may ask of its invocation; each is asked only when a setting
// needs it, so without those settings nothing of the invocation is read.
struct InvocationSource {
  DeadlineSource deadline;
  std::function<std::string()> payload;     // asked only with REPOMIRROR_QUEUE_URL
  std::function<std::string()> request_id;  // asked only by the dispatcher of a FIFO queue
};

// Mirrors every repository of the bucket's config.json: one after the other,
// or side by side with REPOMIRROR_CONCURRENCY (see scheduler.h). Failures of
// single repositories are printed as lines on standard output and the run
// goes on. Returns an error when a REPOMIRROR_* setting is invalid (before
// anything is touched), when the list cannot be read or decoded, and with
// REPOMIRROR_FAIL_ON_ERROR=true when a repository was not mirrored
// (incompleteError); throws base::Abort with the creation error when the
// storage session cannot be created. With REPOMIRROR_METRICS=emf the last
// line printed is the run report as metrics (emfLine), also when the list
// could not be read.
//
// With REPOMIRROR_QUEUE_URL the payload chooses the role. An SQS event
// (parseQueueEvent) makes the run a worker: it mirrors the repository of each
// record's body and succeeds with the batchItemFailures document naming the
// records not mirrored (REPOMIRROR_FAIL_ON_ERROR does not apply); an event
// that says it is SQS but is malformed fails before anything is touched. Any
// other payload makes it the dispatcher: the list is read as above and queued
// (dispatch.h), nothing is mirrored, and the run fails when a URL could not
// be queued. The success document is none in every other case ("null").
Result<std::optional<std::string>> start(const InvocationSource& invocation);

}  // namespace mirror
