// A function for the runtime client's e2e tests: serves a handler picked by
// REPOMIRROR_PROBE_HANDLER through host::startRuntime, like bootstrap does.
//   ok     succeeds
//   error  returns an error (type ProbeError)
//   abort  throws base::Abort, as a failed storage session does
//   slow   succeeds after REPOMIRROR_PROBE_SLOW_MS milliseconds (default 200)
//   env    returns an error whose text is the current _X_AMZN_TRACE_ID
//   quiet  succeeds without writing anything (for the benchmark)
// Every call but a quiet one first writes "handler called" to standard
// output, so a test can count the calls.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "host/runtime.h"

namespace {

[[gnu::noinline]] void abortProbe() {
  throw base::Abort(base::makeError("ProbeAbort", "probe storage session failed"));
}

Status probe(const std::string& kind) {
  if (kind == "quiet") return base::ok();
  std::fputs("handler called\n", stdout);
  std::fflush(stdout);
  if (kind == "error") return std::unexpected(base::makeError("ProbeError", "probe handler failed"));
  if (kind == "abort") abortProbe();
  if (kind == "env") return std::unexpected(base::makeError("ProbeError", base::env::get("_X_AMZN_TRACE_ID")));
  if (kind == "slow") {
    const std::string wait = base::env::get("REPOMIRROR_PROBE_SLOW_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(wait.empty() ? 200 : std::stoi(wait)));
  }
  return base::ok();
}

}  // namespace

int main() {
  const std::string kind = base::env::get("REPOMIRROR_PROBE_HANDLER");
  host::startRuntime([kind](const host::InvocationRecord&) { return probe(kind); });
}
