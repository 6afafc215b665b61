#include "host/invocation.h"
#include "host/runtime.h"
#include "mirror/run/run.h"

int main() {
  host::startRuntime([]() -> host::HandlerOutcome {
    return mirror::start({host::invocationDeadline, host::invocationPayload, host::invocationRequestId});
  });
}
