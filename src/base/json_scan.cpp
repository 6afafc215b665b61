// Go's JSON scanner (see json_scan.h). The states, their order of checks and
// the context words of the errors are Go's; the scanner also notes every
// number's text and the spots the binder's parser must see repaired.
#include "base/json_scan.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace base::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as Go's scanner quotes it in an error: the byte read as a Latin-1
// character and escaped the way Go's %q escapes a rune ('\x01', 'ï', '\u0085').
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string inner;
  switch (c) {
    case '\a': inner = R"(\a)"; break;
    case '\b': inner = R"(\b)"; break;
    case '\f': inner = R"(\f)"; break;
    case '\n': inner = R"(\n)"; break;
    case '\r': inner = R"(\r)"; break;
    case '\t': inner = R"(\t)"; break;
    case '\v': inner = R"(\v)"; break;
    case '\\': inner = R"(\\)"; break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        inner = std::string(1, static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        inner = fmt::format("\\x{:02x}", c);
      } else if (c >= 0xa1 && c != 0xad) {  // printable Latin-1, written as UTF-8
        inner = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
      } else {
        inner = fmt::format("\\u{:04x}", c);
      }
  }
  return "'" + inner + "'";
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte
// there does not start one (the rules of Go's utf8.DecodeRune).
std::size_t utf8Length(std::string_view text, std::size_t i) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence cut short by the
  // end of the text counts as malformed. One cut short by the closing quote fails the same way.
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const auto in = [](unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(at(1), 0x80, 0xbf) ? 2 : 0;
  if (in(b0, 0xe0, 0xef)) {
    // The second byte's range is narrower after two lead bytes: 0xE0 needs at least 0xA0, which
    // bars overlong forms, and 0xED allows at most 0x9F, which bars the surrogates U+D800 to
    // U+DFFF.
    const unsigned low = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned high = b0 == 0xed ? 0x9f : 0xbf;
    return in(at(1), low, high) && in(at(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (in(b0, 0xf0, 0xf4)) {
    // 0xF0 needs at least 0x90 to bar overlong forms; 0xF4 allows at most 0x8F, so nothing above
    // U+10FFFF passes.
    const unsigned low = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned high = b0 == 0xf4 ? 0x8f : 0xbf;
    return in(at(1), low, high) && in(at(2), 0x80, 0xbf) && in(at(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// The caller must pass four hex digits, as the result of from_chars is not looked at. endString()
// can, because the InStringEscU states let no other byte through.
unsigned hex4(std::string_view digits) {
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + 4, value, 16);
  return value;
}

// clang-format off
enum class State : std::uint8_t {
  // The OrEmpty states hold just after an opening bracket, the one place where the closing bracket
  // may stand instead of a first element or key.
  BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
  InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
  Neg, One, Zero, Dot, Dot0, E, ESign, E0,
  T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error,
};
// clang-format on
enum class Parse : std::uint8_t { ObjectKey, ObjectValue, ArrayValue };
// run() acts on Error alone; End lets its loop go on just as Continue does.
enum class Step : std::uint8_t { Continue, End, Error };

// Go's JSON scanner, one byte at a time; see pass 1 above.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Good for one call per scanner: the state and the stack are not reset, and the result is moved
  // out.
  Result<Scanned> run() {
    for (pos_ = 0; pos_ < text_.size(); ++pos_) {
      // Counted before the step, so an error's offset includes the byte that caused it: the ']' in
      // [1,] is reported at offset 4.
      ++bytes_;
      if (step(static_cast<unsigned char>(text_[pos_])) == Step::Error) return std::unexpected(*error_);
    }
    // At the end Go feeds one more blank, which ends a number or reports the
    // literal cut short ("invalid character ' ' in literal true ...").
    if (!error_ && state_ != State::EndTop) (void)step(' ');
    // Reached when the blank was accepted but the value is still open, as with an empty text, [1
    // or a string without its closing quote.
    if (!error_ && state_ != State::EndTop) error_ = syntaxError("unexpected end of JSON input", bytes_);
    if (error_) return std::unexpected(*error_);
    return std::move(scanned_);
  }

 private:
  // Takes one byte and moves state_ on. A byte that ends a number is also judged as the byte after
  // a value within the same step, because a number has no closing mark of its own.
  Step step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return Step::Continue;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue: return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return Step::Continue;
        if (c == '}') {
          // The stack still says ObjectKey, for which endValue() would demand a colon. Switching
          // to ObjectValue first makes it accept the '}' and pop the object.
          stack_.back() = Parse::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString: return beginString(c);
      case State::EndValue: return endValue(c);
      case State::EndTop: return endTop(c);
      case State::InString:
      case State::InStringEsc:
      case State::InStringEscU:
      case State::InStringEscU1:
      case State::InStringEscU12:
      case State::InStringEscU123: return stringStep(c);
      case State::Neg:
      case State::One:
      case State::Zero:
      case State::Dot:
      case State::Dot0:
      case State::E:
      case State::ESign:
      case State::E0: return numberStep(c);
      case State::T: return letter(c, 'r', State::Tr, "in literal true (expecting 'r')");
      case State::Tr: return letter(c, 'u', State::Tru, "in literal true (expecting 'u')");
      case State::Tru: return letter(c, 'e', State::EndValue, "in literal true (expecting 'e')");
      case State::F: return letter(c, 'a', State::Fa, "in literal false (expecting 'a')");
      case State::Fa: return letter(c, 'l', State::Fal, "in literal false (expecting 'l')");
      case State::Fal: return letter(c, 's', State::Fals, "in literal false (expecting 's')");
      case State::Fals: return letter(c, 'e', State::EndValue, "in literal false (expecting 'e')");
      case State::N: return letter(c, 'u', State::Nu, "in literal null (expecting 'u')");
      case State::Nu: return letter(c, 'l', State::Nul, "in literal null (expecting 'l')");
      case State::Nul: return letter(c, 'l', State::EndValue, "in literal null (expecting 'l')");
      case State::Error: return Step::Error;
    }
    return Step::Error;
  }

  // The states inside a string literal.
  Step stringStep(unsigned char c) {
    switch (state_) {
      case State::InString:
        if (c == '"') {
          endString();
          return to(State::EndValue);
        }
        if (c == '\\') return to(State::InStringEsc);
        // Bytes from 0x80 up pass here whether or not they form UTF-8; endString() sorts them out
        // once the literal is complete.
        if (c < 0x20) return fail(c, "in string literal");
        return Step::Continue;
      case State::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"': return to(State::InString);
          case 'u': return to(State::InStringEscU);
          default: return fail(c, "in string escape code");
        }
      case State::InStringEscU: return hexDigit(c, State::InStringEscU1);
      case State::InStringEscU1: return hexDigit(c, State::InStringEscU12);
      case State::InStringEscU12: return hexDigit(c, State::InStringEscU123);
      case State::InStringEscU123: return hexDigit(c, State::InString);
      default: return Step::Error;
    }
  }

  // The states inside a number.
  Step numberStep(unsigned char c) {
    switch (state_) {
      case State::Neg:
        if (c == '0') return to(State::Zero);
        if (c >= '1' && c <= '9') return to(State::One);
        return fail(c, "in numeric literal");
      case State::One:
        if (isDigit(c)) return Step::Continue;
        [[fallthrough]];
      // A leading zero takes no further digits: in 01 the '1' ends the number 0 and is then
      // refused as a byte after the top-level value.
      case State::Zero:
        if (c == '.') return to(State::Dot);
        if (c == 'e' || c == 'E') return to(State::E);
        return endNumber(c);
      case State::Dot:
        if (isDigit(c)) return to(State::Dot0);
        return fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (isDigit(c)) return Step::Continue;
        if (c == 'e' || c == 'E') return to(State::E);
        return endNumber(c);
      case State::E:
        if (c == '+' || c == '-') return to(State::ESign);
        [[fallthrough]];
      // The sign may come once, right after the e. A digit must follow, so neither 1e nor 1e+ is a
      // complete number.
      case State::ESign:
        if (isDigit(c)) return to(State::E0);
        return fail(c, "in exponent of numeric literal");
      case State::E0:
        if (isDigit(c)) return Step::Continue;
        return endNumber(c);
      default: return Step::Error;
    }
  }

  Step to(State next) {
    state_ = next;
    return Step::Continue;
  }

  Step beginValue(unsigned char c) {
    if (isSpace(c)) return Step::Continue;
    // Marks the start of a number for endNumber() and the opening quote of a string for
    // endString().
    literal_start_ = pos_;
    switch (c) {
      // The next state is set before push(), because push() may fail on depth and the Error state
      // must then be the one that stays.
      case '{': state_ = State::BeginStringOrEmpty; return push(c, Parse::ObjectKey);
      case '[': state_ = State::BeginValueOrEmpty; return push(c, Parse::ArrayValue);
      case '"': return to(State::InString);
      case '-': return to(State::Neg);
      case '0': return to(State::Zero);
      case 't': return to(State::T);
      case 'f': return to(State::F);
      case 'n': return to(State::N);
      default: break;
    }
    if (c >= '1' && c <= '9') return to(State::One);
    return fail(c, "looking for beginning of value");
  }

  Step beginString(unsigned char c) {
    if (isSpace(c)) return Step::Continue;
    if (c == '"') {
      // Keys do not pass through beginValue(), so without this endString() would start its check
      // at an earlier literal.
      literal_start_ = pos_;
      return to(State::InString);
    }
    return fail(c, "looking for beginning of object key string");
  }

  // Decides from the top of stack_ what may follow a finished key or value. It also takes the
  // bracket that closes an empty container.
  Step endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::EndTop;
      return endTop(c);
    }
    // The state must be set even for a blank: after a number the scanner is still in a number
    // state, and in [1 2] the '2' would be taken as another digit.
    if (isSpace(c)) return to(State::EndValue);
    switch (stack_.back()) {
      case Parse::ObjectKey:
        if (c == ':') {
          stack_.back() = Parse::ObjectValue;
          return to(State::BeginValue);
        }
        return fail(c, "after object key");
      case Parse::ObjectValue:
        if (c == ',') {
          // The comma leads to BeginString, not BeginStringOrEmpty, so a '}' right after it is
          // refused.
          stack_.back() = Parse::ObjectKey;
          return to(State::BeginString);
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case Parse::ArrayValue:
        if (c == ',') return to(State::BeginValue);
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return fail(c, "");
  }

  // Go marks the error here but goes on: the next byte (or the end) reports it.
  Step endTop(unsigned char c) {
    if (!isSpace(c)) (void)fail(c, "after top-level value");
    return Step::End;
  }

  Step push(unsigned char c, Parse parse) {
    stack_.push_back(parse);
    // The new container is already counted, so 10000 open ones pass and opening one more fails.
    if (stack_.size() <= kMaxDepth) return Step::Continue;
    return fail(c, "exceeded max depth");
  }

  Step pop() {
    stack_.pop_back();
    // Closing the outermost container goes straight to EndTop, so run() needs no extra blank to
    // see the document as complete.
    return to(stack_.empty() ? State::EndTop : State::EndValue);
  }

  Step hexDigit(unsigned char c, State next) {
    if (isHex(c)) return to(next);
    return fail(c, "in \\u hexadecimal character escape");
  }

  Step letter(unsigned char c, char want, State next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) return to(next);
    return fail(c, context);
  }

  // The stored error outlives the step: in the Error state step() fails on whatever byte comes
  // next, and run() also looks at error_ after the last byte. That is how a failure in endTop(),
  // which returns End, still gets out.
  Step fail(unsigned char c, std::string_view context) {
    state_ = State::Error;
    error_ = syntaxError(fmt::format("invalid character {} {}", quoteChar(c), context), bytes_);
    return Step::Error;
  }

  // A number ends at pos_ (the byte that is not part of it).
  Step endNumber(unsigned char c) {
    const std::string_view number = text_.substr(literal_start_, pos_ - literal_start_);
    // The text is kept as written even if the number is repaired below, so the list still holds
    // 1e400 where the repaired text has 0.
    scanned_.numbers.push_back(number);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    // The number states have already checked the form, so an error here means that the value does
    // not fit a double.
    if (error != std::errc()) scanned_.repairs.push_back({literal_start_, number.size(), "0"});
    return endValue(c);
  }

  // A string's content has been checked for control bytes and escape form;
  // note the bytes and escapes that Go reads as U+FFFD.
  void endString() {
    const std::size_t end = pos_;
    std::size_t i = literal_start_ + 1;
    while (i < end) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\\') {
        // Skipping both characters keeps the second half of an escaped backslash from being read
        // as the start of another escape.
        if (text_[i + 1] != 'u') {
          i += 2;
          continue;
        }
        const unsigned unit = hex4(text_.substr(i + 2, 4));
        if (unit >= 0xd800 && unit <= 0xdfff) {
          const bool paired = unit < 0xdc00 && i + 12 <= end && text_[i + 6] == '\\' && text_[i + 7] == 'u' &&
                              hex4(text_.substr(i + 8, 4)) >= 0xdc00 && hex4(text_.substr(i + 8, 4)) <= 0xdfff;
          if (paired) {
            i += 12;
            continue;
          }
          // Only this escape is replaced; one that follows it is judged on its own in the next
          // round.
          scanned_.repairs.push_back({i, 6, "\\ufffd"});
        }
        i += 6;
        continue;
      }
      const std::size_t length = utf8Length(text_, i);
      if (length == 0) {
        // The check resumes at the very next byte, so E2 82 without its third byte yields two
        // replacements, one for each byte.
        scanned_.repairs.push_back({i, 1, kReplacement});
        ++i;
      } else {
        i += length;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t bytes_ = 0;  // bytes consumed, as Go counts them for the error offset
  State state_ = State::BeginValue;
  // The open containers, outermost first. An object's entry switches between ObjectKey and
  // ObjectValue as its colons and commas are read.
  std::vector<Parse> stack_;
  std::size_t literal_start_ = 0;
  std::optional<Error> error_;
  Scanned scanned_;
};

}  // namespace

Error syntaxError(std::string text, std::size_t offset) {
  return Error("SyntaxError", std::move(text), Fault{FaultKind::Syntax, static_cast<std::int64_t>(offset)});
}

Result<Scanned> scan(std::string_view text) { return Scanner(text).run(); }

// The repairs must be in ascending order and must not overlap, as scan() records them; otherwise
// the subtraction below would wrap round.
std::string repaired(std::string_view text, const std::vector<Repair>& repairs) {
  std::string out;
  // Enough for what scan() records: a bad byte grows from one byte to three, an escape keeps its
  // six, and a number never grows.
  out.reserve(text.size() + 2 * repairs.size());
  std::size_t from = 0;
  for (const Repair& repair : repairs) {
    out.append(text.substr(from, repair.offset - from));
    out.append(repair.replacement);
    from = repair.offset + repair.length;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace base::json
