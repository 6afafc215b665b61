#include "index.h"

#include <cstdio>

#include <fmt/format.h>

void printText(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void printLine(std::string_view text) { printText(fmt::format("{}\n", text)); }

Status start() { return base::ok(); }
