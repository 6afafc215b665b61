// The transcript: the lines the run writes to standard output.
#pragma once

#include <string_view>

namespace mirror {

// Writes text to standard output at once; the outcome is not looked at.
void printText(std::string_view text);
// Prints text followed by one line feed, nothing else added.
void printLine(std::string_view text);

}  // namespace mirror
