#include "mirror/transcript.h"

#include <cstdio>

#include <fmt/format.h>

namespace mirror {

void printText(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void printLine(std::string_view text) { printText(fmt::format("{}\n", text)); }

}  // namespace mirror
