// The runtime client's entry: picks the channel to the host once and serves
// invocations over it for the life of the process.
#pragma once

#include "host/invocation.h"

namespace host {

// Serves handler to the host and never returns. The channel is chosen from
// the environment once: _LAMBDA_SERVER_PORT (RPC mode) first, then
// AWS_LAMBDA_RUNTIME_API (Runtime API mode), a variable counting only when it
// is not empty. With neither, or when the chosen mode fails, one log line is
// written to standard error and the process exits with status 1.
[[noreturn]] void startRuntime(const Handler& handler);

}  // namespace host
