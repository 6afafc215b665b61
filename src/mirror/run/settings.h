// Reading the run's opt-in settings (RunSettings, mirror/context.h), each from
// its own REPOMIRROR_* variable, once per invocation before anything is touched.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "mirror/context.h"

namespace mirror {

// Reads the settings; an unset variable keeps its default. Any other value
// than those RunSettings names (a blank one included) fails with type "InvalidSetting",
// naming the variable and its value.
Result<RunSettings> readRunSettings();

// The error of a bad setting: `NAME: invalid value "VALUE": WANT`, type
// "InvalidSetting".
[[nodiscard]] base::Error invalidSetting(std::string_view name, std::string_view value, std::string_view want);
// The one maker of "InvalidSetting" errors, for a text of another form
// (settings that conflict).
[[nodiscard]] base::Error settingError(std::string text);

}  // namespace mirror
