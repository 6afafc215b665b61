#include "host/invocation.h"
#include "host/runtime.h"
#include "mirror/run.h"

int main() {
  host::startRuntime([] { return mirror::start(host::invocationDeadline); });
}
