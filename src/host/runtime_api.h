// The Runtime API mode: receive an invocation over plain HTTP from the host,
// run it, report its outcome, one invocation after the other. The client is
// the runtime's own (libcurl, one easy handle, so one kept-alive connection,
// on net/curl_easy's set-up and head reader), apart from the process-wide
// HTTP client the handler uses.
#pragma once

#include <string_view>

#include "base/error.h"
#include "host/invocation.h"

namespace host {

// Serves invocations from the Runtime API at endpoint ("host:port") with
// handler until a failure ends the mode; returns only then, with the error
// whose text is the log line to write before the process exits with status 1.
// After an aborted handler's report has been accepted that error is the
// "process should exit" line.
Status runRuntimeApi(std::string_view endpoint, const Handler& handler);

}  // namespace host
