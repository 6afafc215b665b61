// Reading the storage settings (StorageSettings, mirror/storage_options.h),
// each from its own REPOMIRROR_* variable, with the run's other settings
// before anything is touched.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mirror/storage_options.h"

namespace mirror {

// Reads the variables; unset ones keep today's requests. A bad value fails
// with InvalidSetting naming the variable.
Result<StorageSettings> readStorageSettings();

// The tags of REPOMIRROR_TAGS ("key=value&key=value", percent-encoded) in
// the form they are sent; a text on failure, saying what is wrong.
[[nodiscard]] std::expected<std::string, std::string> canonicalTagging(std::string_view text);

}  // namespace mirror
