// What the fuzzers share: the input as text, cut into parts, and a check that
// ends the run as a crash, so libFuzzer keeps the input that broke a rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first separator, removed from text with the separator;
// the whole text when there is none.
inline std::string_view cut(std::string_view& text, std::string_view separator) {
  const auto at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + separator.size());
  return head;
}

// The first line of text with its "\n" (the whole text when it has none),
// removed from text: a head line as libcurl hands it over.
inline std::string_view nextLine(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
  text.remove_prefix(line.size());
  return line;
}

[[noreturn]] inline void broken(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: rule broken: %s\n", file, line, rule);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(rule) ((rule) ? void() : ::fuzz::broken(#rule, __FILE__, __LINE__))
