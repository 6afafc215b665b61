// Serves the RPC channel on _LAMBDA_SERVER_PORT with a handler chosen by
// RPC_PROBE_HANDLER, for the e2e tests of the RPC mode:
//   ok     returns no error
//   error  returns a ProbeError whose text quotes _X_AMZN_TRACE_ID
//   abort  throws the abort of a failed storage session
//   slow   sleeps RPC_PROBE_SLEEP_MS (default 500) and returns no error
//   none   an empty handler, which cannot be served
// Like the runtime client, it logs the failure of serveRpc and exits 1.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "host/log.h"
#include "host/rpc_server.h"
#include "host/stack_frames.h"

namespace {

// Kept out of line so the abort's frames name it.
[[noreturn]] __attribute__((noinline)) void createSession() {
  throw base::Abort(base::makeError("SessionError", "session create failed"));
}

host::Handler chooseHandler(const std::string& mode) {
  if (mode == "ok") return [](const host::InvocationRecord&) { return base::ok(); };
  if (mode == "error")
    return [](const host::InvocationRecord&) -> Status {
      return std::unexpected(
          base::makeError("ProbeError", "probe failed; trace " + base::env::get("_X_AMZN_TRACE_ID")));
    };
  if (mode == "abort") return [](const host::InvocationRecord&) -> Status { createSession(); };
  if (mode == "slow") {
    const std::string text = base::env::get("RPC_PROBE_SLEEP_MS");
    const auto pause = std::chrono::milliseconds(text.empty() ? 500 : std::stoi(text));
    return [pause](const host::InvocationRecord&) {
      std::this_thread::sleep_for(pause);
      return base::ok();
    };
  }
  return {};
}

}  // namespace

int main() {
  host::installStackCapture();
  const Status served =
      host::serveRpc(base::env::get("_LAMBDA_SERVER_PORT"), chooseHandler(base::env::get("RPC_PROBE_HANDLER")));
  host::logMessage(served ? "accept should not have returned" : served.error().text());
  return EXIT_FAILURE;
}
