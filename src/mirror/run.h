// The run: the handler the host calls once per invocation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/error.h"

namespace mirror {

// Where the run learns the invocation's deadline (none when the host gave
// none). Asked only when REPOMIRROR_DEADLINE_MARGIN is set.
using DeadlineSource = std::function<std::optional<std::chrono::system_clock::time_point>()>;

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
[[nodiscard]] Status start(const DeadlineSource& deadline);

}  // namespace mirror
