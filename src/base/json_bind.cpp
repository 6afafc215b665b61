// Go-style JSON binding, hand-written on nlohmann/json's SAX interface (see
// json_bind.h for why). Two passes over the text:
//
// 1. Go's scanner (json_scan.h) checks the whole text first, as Go does,
//    which is why a syntax error anywhere wins over a value of the wrong kind.
// 2. nlohmann's SAX parser feeds a binder that walks the target description.
//    nlohmann is stricter than Go in three places: bytes that are not UTF-8
//    inside strings, \u escapes of unpaired surrogates (Go turns both into
//    U+FFFD) and numbers beyond the range of a double (Go only checks their
//    form). The scanner notes those spots and the binder is handed a copy
//    with them replaced by what Go would have read; numbers always reach the
//    binder as their original text, taken from the scanner.
#include "base/json_bind.h"

#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_scan.h"

namespace base::json {
namespace {

Error base64Error(std::size_t at) {
  return Error("CorruptInputError", fmt::format("illegal base64 data at input byte {}", at),
               Fault{FaultKind::Base64, static_cast<std::int64_t>(at)});
}

// Where a value sits, for the error text: the innermost struct holding the
// field and the dotted names of the fields that lead to it (Go's error
// context). No owner means the document's top-level value.
struct Context {
  const Struct* owner = nullptr;
  std::string path;
};

Error typeError(std::string_view value, const Context& context, std::string_view type) {
  std::string text = fmt::format("json: cannot unmarshal {}", value);
  if (context.owner != nullptr) {
    text += fmt::format(" into Go struct field {}.{}", context.owner->name(), context.path);
  } else {
    text += " into Go value";
  }
  text += fmt::format(" of type {}", type);
  return Error("UnmarshalTypeError", std::move(text), Fault{FaultKind::Type, 0});
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (isDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded Base64 as Go's decoder reads it: CR and LF skipped
// anywhere, bits after the last byte ignored; on failure the offset of the
// byte Go blames.
std::expected<std::string, std::size_t> decodeBase64(std::string_view src) {
  const auto newline = [&](std::size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    unsigned values[4] = {0, 0, 0, 0};
    int length = 4;
    std::optional<std::size_t> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return std::unexpected(si - static_cast<std::size_t>(j));
      }
      const auto in = static_cast<unsigned char>(src[si++]);
      if (const int value = base64Value(in); value >= 0) {
        values[j] = static_cast<unsigned>(value);
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return std::unexpected(si - 1);
      if (j == 2) {  // a second '=' must follow
        while (si < src.size() && newline(si)) ++si;
        if (si == src.size()) return std::unexpected(src.size());
        if (src[si] != '=') return std::unexpected(si - 1);
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      if (si < src.size()) trailing = si;
      length = j;
      break;
    }
    const unsigned bits = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    for (int k = 0; k < length - 1; ++k) out.push_back(static_cast<char>((bits >> (16 - 8 * k)) & 0xff));
    if (trailing) return std::unexpected(*trailing);
  }
  return out;
}

// What the next value goes into. A std::string* is a Go string (a field, a
// slice element or a map element); a char* is one element of a []byte.
struct Skip {};
using Target = std::variant<Skip, std::string*, std::vector<std::string>*, std::map<std::string, std::string>*,
                            std::int64_t*, Struct::Field::Bytes, const Struct*, char*>;

std::string goType(const Target& target) {
  struct {
    std::string operator()(Skip) const { return {}; }
    std::string operator()(std::string*) const { return "string"; }
    std::string operator()(std::vector<std::string>*) const { return "[]string"; }
    std::string operator()(std::map<std::string, std::string>*) const { return "map[string]string"; }
    std::string operator()(std::int64_t*) const { return "int64"; }
    std::string operator()(Struct::Field::Bytes) const { return "[]uint8"; }
    std::string operator()(const Struct* structure) const { return structure->goType(); }
    std::string operator()(char*) const { return "uint8"; }
  } visitor;
  return std::visit(visitor, target);
}

Target targetOf(const Struct::Field& field) {
  return std::visit(
      [](const auto& into) -> Target {
        if constexpr (std::is_same_v<std::decay_t<decltype(into)>, std::shared_ptr<const Struct>>) {
          return into.get();
        } else {
          return into;
        }
      },
      field.into);
}

// An open object or array.
struct Frame {
  enum class Kind : std::uint8_t { Skip, Object, Map, Texts, Bytes };
  Kind kind = Kind::Skip;
  const Struct* structure = nullptr;
  std::map<std::string, std::string>* map = nullptr;
  std::vector<std::string>* texts = nullptr;
  std::string* bytes = nullptr;
  Context context;        // where the container itself sits
  std::size_t index = 0;  // next element of an array
  Target pending;         // an object's field chosen by the last key
  Context pending_context;
  std::string key;  // a map's last key
};

// nlohmann's SAX events bound onto the target; stops at the first value of the
// wrong kind (Go goes on and reports the first, which is the same error).
class Binder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Binder(const Struct& target, const std::vector<std::string_view>& numbers) : root_(&target), numbers_(numbers) {}

  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

  bool null() override {
    const auto [target, context] = next();
    (void)context;
    if (auto* texts = std::get_if<std::vector<std::string>*>(&target)) (*texts)->clear();
    if (auto* map = std::get_if<std::map<std::string, std::string>*>(&target)) (*map)->clear();
    if (auto* bytes = std::get_if<Struct::Field::Bytes>(&target)) bytes->into->clear();
    return true;  // strings, numbers and structs keep their value
  }

  bool boolean(bool) override {
    const auto [target, context] = next();
    return skipped(target) || fail(typeError("bool", *context, goType(target)));
  }

  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }

  bool string(string_t& value) override {
    const auto [target, context] = next();
    if (auto* text = std::get_if<std::string*>(&target)) {
      **text = std::move(value);
      return true;
    }
    if (auto* bytes = std::get_if<Struct::Field::Bytes>(&target)) {
      auto decoded = decodeBase64(value);
      if (!decoded) return fail(base64Error(decoded.error()));
      *bytes->into = std::move(*decoded);
      return true;
    }
    return skipped(target) || fail(typeError("string", *context, goType(target)));
  }

  bool binary(binary_t&) override { return fail(syntaxError("unexpected binary value", 0)); }

  bool start_object(std::size_t) override {
    const auto [target, context] = next();
    Frame frame;
    frame.context = *context;
    if (auto* structure = std::get_if<const Struct*>(&target)) {
      frame.kind = Frame::Kind::Object;
      frame.structure = *structure;
    } else if (auto* map = std::get_if<std::map<std::string, std::string>*>(&target)) {
      frame.kind = Frame::Kind::Map;
      frame.map = *map;
    } else if (!skipped(target)) {
      return fail(typeError("object", *context, goType(target)));
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::Map) {
      frame.key = std::move(key);
    } else if (frame.kind == Frame::Kind::Object) {
      const Struct::Field* field = frame.structure->match(key);
      frame.pending = field != nullptr ? targetOf(*field) : Target{Skip{}};
      if (field != nullptr) {
        frame.pending_context.owner = frame.structure;
        frame.pending_context.path = frame.context.path.empty() ? field->name : frame.context.path + "." + field->name;
      }
    }
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    const auto [target, context] = next();
    Frame frame;
    frame.context = *context;
    // Each array replaces whatever an earlier key of the same field gave, so
    // the last one counts whole and a null element is always an empty text.
    // (Go would decode into the earlier list's storage and let its elements
    // show through null ones.)
    if (auto* texts = std::get_if<std::vector<std::string>*>(&target)) {
      frame.kind = Frame::Kind::Texts;
      frame.texts = *texts;
      frame.texts->clear();
    } else if (auto* bytes = std::get_if<Struct::Field::Bytes>(&target)) {
      frame.kind = Frame::Kind::Bytes;
      frame.bytes = bytes->into;
      frame.bytes->clear();
    } else if (!skipped(target)) {
      return fail(typeError("array", *context, goType(target)));
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& failure) override {
    // The scanner accepted the text, so this means the two passes disagree.
    return fail(syntaxError(failure.what(), position));
  }

 private:
  // The target of the value that begins now, and where it sits.
  std::pair<Target, const Context*> next() {
    if (frames_.empty()) return {Target{root_}, &root_context_};
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::Skip: return {Target{Skip{}}, &frame.context};
      case Frame::Kind::Object: return {frame.pending, &frame.pending_context};
      case Frame::Kind::Map: {
        std::string& element = (*frame.map)[frame.key];
        element.clear();  // Go decodes each member into a fresh element
        return {Target{&element}, &frame.context};
      }
      case Frame::Kind::Texts: {
        const std::size_t i = frame.index++;
        if (i >= frame.texts->size()) frame.texts->emplace_back();
        return {Target{&(*frame.texts)[i]}, &frame.context};
      }
      case Frame::Kind::Bytes: {
        const std::size_t i = frame.index++;
        if (i >= frame.bytes->size()) frame.bytes->push_back(0);
        return {Target{&(*frame.bytes)[i]}, &frame.context};
      }
    }
    return {Target{Skip{}}, &frame.context};
  }

  bool number() {
    const std::string_view text = next_number_ < numbers_.size() ? numbers_[next_number_] : std::string_view();
    ++next_number_;
    const auto [target, context] = next();
    if (auto* integer = std::get_if<std::int64_t*>(&target)) {
      if (parseWhole(text, **integer)) return true;
      return fail(typeError(fmt::format("number {}", text), *context, "int64"));
    }
    if (auto* byte = std::get_if<char*>(&target)) {
      std::uint64_t value = 0;
      if (parseWhole(text, value) && value <= 0xff) {
        **byte = static_cast<char>(value);
        return true;
      }
      return fail(typeError(fmt::format("number {}", text), *context, "uint8"));
    }
    return skipped(target) || fail(typeError("number", *context, goType(target)));
  }

  // Go's strconv.ParseInt / ParseUint in base 10: digits only, in range.
  template <class Integer>
  static bool parseWhole(std::string_view text, Integer& out) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
  }

  static bool skipped(const Target& target) { return std::holds_alternative<Skip>(target); }

  bool fail(Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  const Struct* root_;
  Context root_context_;
  const std::vector<std::string_view>& numbers_;
  std::size_t next_number_ = 0;
  std::vector<Frame> frames_;
  std::optional<Error> error_;
};

}  // namespace

Struct::Struct(std::string name, std::string go_type) : name_(std::move(name)), go_type_(std::move(go_type)) {}

Struct& Struct::text(std::string field, std::string& into) {
  fields_.push_back({std::move(field), &into});
  return *this;
}
Struct& Struct::texts(std::string field, std::vector<std::string>& into) {
  fields_.push_back({std::move(field), &into});
  return *this;
}
Struct& Struct::textMap(std::string field, std::map<std::string, std::string>& into) {
  fields_.push_back({std::move(field), &into});
  return *this;
}
Struct& Struct::int64(std::string field, std::int64_t& into) {
  fields_.push_back({std::move(field), &into});
  return *this;
}
Struct& Struct::bytes(std::string field, std::string& into) {
  fields_.push_back({std::move(field), Field::Bytes{&into}});
  return *this;
}
Struct& Struct::object(std::string field, Struct nested) {
  fields_.push_back({std::move(field), std::make_shared<const Struct>(std::move(nested))});
  return *this;
}

const Struct::Field* Struct::match(std::string_view key) const {
  for (const Field& field : fields_) {
    if (field.name == key) return &field;
  }
  for (const Field& field : fields_) {
    if (equalFold(field.name, key)) return &field;
  }
  return nullptr;
}

bool equalFold(std::string_view name, std::string_view key) {
  constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F folds to 's'
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A folds to 'k'
  for (const char n : name) {
    if (key.empty()) return false;
    const char k = key.front();
    if (static_cast<unsigned char>(k) < 0x80) {
      const bool letter = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
      if (n != k && !(letter && (n & ~0x20) == (k & ~0x20))) return false;
      key.remove_prefix(1);
    } else if ((n == 's' || n == 'S') && key.starts_with(kLongS)) {
      key.remove_prefix(kLongS.size());
    } else if ((n == 'k' || n == 'K') && key.starts_with(kKelvin)) {
      key.remove_prefix(kKelvin.size());
    } else {
      return false;
    }
  }
  return key.empty();
}

Status checkSyntax(std::string_view document) {
  auto scanned = scan(document);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  return ok();
}

Status decode(std::string_view document, const Struct& target) {
  ASSIGN_OR_RETURN(const Scanned scanned, scan(document));
  const std::string copy = scanned.repairs.empty() ? std::string() : repaired(document, scanned.repairs);
  const std::string_view input = scanned.repairs.empty() ? document : std::string_view(copy);
  Binder binder(target, scanned.numbers);
  const bool complete = nlohmann::json::sax_parse(input.begin(), input.end(), &binder);
  if (binder.error()) return std::unexpected(*binder.error());
  if (!complete) return std::unexpected(syntaxError("unexpected end of JSON input", input.size()));
  return ok();
}

const Fault* fault(const Error& error) { return error.detail<Fault>(); }

}  // namespace base::json
