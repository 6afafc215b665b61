#include "base/stop.h"
#include "host/invocation.h"
#include "host/runtime.h"
#include "mirror/run/run.h"
#include "net/http.h"
#include "storage/session.h"

int main() {
  // The process's own objects, lent to every run: the stop the runtime
  // client runs on SIGTERM, the HTTP stack and the real world.
  const mirror::Process process{base::processStop(), net::defaultTransport(), net::defaultClient(),
                                storage::defaultWorld()};
  host::startRuntime([&process](const host::InvocationRecord& invocation) -> host::HandlerOutcome {
    return mirror::start({invocation.payload, invocation.request_id, host::invocationDeadline(invocation)}, process);
  });
}
