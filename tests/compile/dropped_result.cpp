// Must not compile: a Result or Status dropped by its caller, from a function
// that carries no [[nodiscard]] of its own. tests/CMakeLists.txt builds it and
// expects the compiler's complaint about each of the two calls.
#include "base/error.h"

Status check();
Result<int> count();

void caller() {
  check();
  count();
}
