// Go's JSON scanner: the syntax check that runs before binding (see
// json_bind.h). Hand-written to follow Go's scanner state for state, so a
// malformed text fails with the words Go prints ("invalid character '}'
// after object key", "unexpected end of JSON input") at the byte Go stops at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_bind.h"

namespace base::json {

// A spot of the text that nlohmann's parser must be given as Go reads it:
// a byte that is not UTF-8 or an unpaired surrogate escape inside a string
// (Go reads U+FFFD), or a number beyond the range of a double (Go checks
// only its form).
struct Repair {
  std::size_t offset;
  std::size_t length;
  std::string_view replacement;
};

struct Scanned {
  std::vector<std::string_view> numbers;  // every number's text, in document order
  std::vector<Repair> repairs;            // in document order
};

// Checks that text is one JSON value surrounded only by space, tab, CR and
// LF, nested at most kMaxDepth deep. Fails with a "SyntaxError". The views in
// the result point into text.
Result<Scanned> scan(std::string_view text);

// text with the repairs applied.
[[nodiscard]] std::string repaired(std::string_view text, const std::vector<Repair>& repairs);

// Go's decoder refuses documents nested deeper than this; we refuse them with
// the same words, and it bounds the binder's stack of open containers.
constexpr std::size_t kMaxDepth = 10000;

// The maker of the "SyntaxError" errors; offset counts the bytes read.
[[nodiscard]] Error syntaxError(std::string text, std::size_t offset);

}  // namespace base::json
