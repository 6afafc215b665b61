// The run's opt-in settings, each from its own REPOMIRROR_* variable, read
// and checked once per invocation before anything is touched.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "storage/sqs_client.h"

namespace mirror {

inline constexpr int kMaxConcurrency = 32;
// The longest invocation the host allows is 900 s; a larger margin would
// keep every repository from starting.
inline constexpr int kMaxDeadlineMargin = 900;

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
};

// Reads the settings; an unset variable keeps its default. Any other value
// than those above (a blank one included) fails with type "InvalidSetting",
// naming the variable and its value.
Result<RunSettings> readRunSettings();

// The error of a bad setting: `NAME: invalid value "VALUE": WANT`, type
// "InvalidSetting".
[[nodiscard]] base::Error invalidSetting(std::string_view name, std::string_view value, std::string_view want);

}  // namespace mirror
