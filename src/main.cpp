#include "host/runtime.h"
#include "mirror/run.h"

int main() { host::startRuntime(mirror::start); }
