#include "host/runtime.h"
#include "index.h"

int main() { host::startRuntime(start); }
