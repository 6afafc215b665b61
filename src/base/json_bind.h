// Go-style JSON binding: decodes a JSON document into a described target with
// the rules and the error texts of Go's encoding/json.
//
// Hand-written on nlohmann/json's SAX interface: the documents we read were
// written for a Go program, so document order and duplicate keys must be seen
// as they stand (a DOM would merge them), and errors must be worded as Go's
// decoder words them ("invalid character 'x' after object key", "json: cannot
// unmarshal number into Go struct field Settings.names of type string").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {

// The description of a Go struct: its fields, each bound to a destination that
// the caller owns and that outlives the decode.
//
// Matching, as Go does it, for each key of an object in document order: the
// field whose name equals the key exactly, else the first field whose name
// equals it with letter case ignored; a key matching no field is skipped
// whatever its value. A key seen twice decodes twice into the same field, so
// the last one counts.
//
// Kinds, with what JSON null does to them (Go's rules):
//   text     Go string             null leaves it unchanged
//   texts    Go []string           null empties it; a null element is ""
//   textMap  Go map[string]string  null empties it; an object adds its members
//   int64    Go int64              null leaves it; a number must be an integer
//   bytes    Go []byte             null empties it; a string is base64 (padded),
//                                  an array holds numbers 0..255
//   object   a nested struct       null leaves it; an object sets its fields
class Struct {
 public:
  // name is the type's bare name, used in error texts ("Settings");
  // go_type is the Go type as printed ("main.Settings").
  Struct(std::string name, std::string go_type);

  Struct& text(std::string field, std::string& into);
  Struct& texts(std::string field, std::vector<std::string>& into);
  Struct& textMap(std::string field, std::map<std::string, std::string>& into);
  Struct& int64(std::string field, std::int64_t& into);
  Struct& bytes(std::string field, std::string& into);
  Struct& object(std::string field, Struct nested);

  struct Field;
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& goType() const { return go_type_; }
  // The field a key selects (exact name first, then case-insensitive), or null.
  [[nodiscard]] const Field* match(std::string_view key) const;

 private:
  std::string name_;
  std::string go_type_;
  std::vector<Field> fields_;
};

struct Struct::Field {
  struct Bytes {
    std::string* into;
  };
  using Destination = std::variant<std::string*, std::vector<std::string>*, std::map<std::string, std::string>*,
                                   std::int64_t*, Bytes, std::shared_ptr<const Struct>>;
  std::string name;
  Destination into;
};

// Decodes document into target. The whole text is checked first, so a syntax
// error anywhere wins over a value of the wrong kind. A document that is null
// leaves the target unchanged; an array, string, number or boolean fails.
// Strings are read as Go reads them: bytes that are not UTF-8 and unpaired
// surrogate escapes become U+FFFD. Nesting deeper than 10000 fails, as in Go.
// Errors, worded as Go's:
//   type "SyntaxError"         "invalid character 'x' looking for beginning of value",
//                              "unexpected end of JSON input", ...
//   type "UnmarshalTypeError"  "json: cannot unmarshal number into Go struct field
//                              Settings.names of type string" (the first one)
//   type "CorruptInputError"   "illegal base64 data at input byte 4" (bytes fields)
// On failure the destinations may hold part of the document.
Status decode(std::string_view document, const Struct& target);

// Checks that document is one well-formed JSON value surrounded only by
// space, tab, CR and LF; the SyntaxError of decode() otherwise.
Status checkSyntax(std::string_view document);

// What a decoding error was, for callers that must tell them apart.
enum class FaultKind { Syntax, Type, Base64 };
struct Fault {
  FaultKind kind = FaultKind::Syntax;
  // Syntax: bytes of the document read when the fault was found (Go's
  // SyntaxError.Offset). Base64: the byte of the base64 text. Type: 0.
  std::int64_t offset = 0;
};
[[nodiscard]] const Fault* fault(const Error& error);

// Letter-case-insensitive name comparison as Go's decoder does it: ASCII
// letters in either case, and U+017F and U+212A standing for 's' and 'k'.
[[nodiscard]] bool equalFold(std::string_view name, std::string_view key);

}  // namespace base::json
