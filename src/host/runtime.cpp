/*
 * Sets up the stop signal and stack capture before any invocation can run, then lets the first
 * non-empty environment variable pick the mode. The chosen serving call holds this thread until it
 * fails. Each path ends in exitAfter, so startRuntime cannot return.
 */
#include "host/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/env.h"
#include "host/log.h"
#include "host/rpc_server.h"
#include "host/runtime_api.h"
#include "host/stack_frames.h"
#include "host/stop_signal.h"

namespace host {
namespace {

[[noreturn]] void exitAfter(std::string_view message) {
  logMessage(message);
  // Other threads (RPC invocations) may still run, so no static destructors:
  // flush what the handler wrote and leave.
  std::cout.flush();
  // _Exit need not flush C streams, so output still buffered there could be lost without this
  // call.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void startRuntime(const Handler& handler) {
  startStopOnSigterm();
  installStackCapture();
  if (const std::string port = base::env::get("_LAMBDA_SERVER_PORT"); !port.empty()) {
    const Status served = serveRpc(port, handler);
    exitAfter(served ? std::string("accept should not have returned") : served.error().text());
  }
  if (const std::string endpoint = base::env::get("AWS_LAMBDA_RUNTIME_API"); !endpoint.empty()) {
    const Status served = runRuntimeApi(endpoint, handler);
    exitAfter(served ? std::string("runtime API mode returned") : served.error().text());
  }
  exitAfter("expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] are not defined");
}

}  // namespace host
