// The program's own unit: the handler and the per-repository pipeline.
#pragma once

#include "base/error.h"

// The handler the host runs once per invocation: mirrors every repository of
// the bucket's config.json. Returns an error only when the list cannot be
// read or decoded; throws the creation error when the storage session cannot
// be created.
[[nodiscard]] Status start();
