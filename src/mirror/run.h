// The run: the handler the host calls once per invocation.
#pragma once

#include "base/error.h"

namespace mirror {

// Mirrors every repository of the bucket's config.json, one after the other.
// Returns an error only when the list cannot be read or decoded; throws
// base::Abort with the creation error when the storage session cannot be
// created. Failures of single repositories are printed as lines on standard
// output and the run goes on.
[[nodiscard]] Status start();

}  // namespace mirror
