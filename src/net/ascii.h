// Small ASCII text helpers of the HTTP layer (header names, hosts, schemes).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace net {

[[nodiscard]] inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Without leading and trailing blanks, tabs, CR and LF.
[[nodiscard]] inline std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace net
