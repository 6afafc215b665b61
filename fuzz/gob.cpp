// host::gob::Decoder: the host's stream of type definitions and values, each
// value then read as a call header, an invocation record, and skipped. The
// first byte picks the size of the pieces the rest is fed in; the values and
// the error must not depend on it.
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "host/gob.h"

namespace {

struct Outcome {
  std::vector<host::gob::Value> values;
  std::optional<std::string> error;
};

Outcome decodeAll(std::string_view stream, std::size_t piece) {
  Outcome out;
  host::gob::Decoder decoder;
  for (std::size_t at = 0; at < stream.size() && !out.error; at += piece) {
    decoder.feed(stream.substr(at, piece));
    for (;;) {
      auto value = decoder.next();
      if (!value) {
        out.error = value.error().text();
        break;
      }
      if (!*value) break;
      (void)decoder.requestHeader(**value);
      (void)decoder.skip(**value);
      host::gob::Value copy = **value;
      (void)decoder.invocationRecord(std::move(copy));
      out.values.push_back(std::move(**value));
    }
  }
  FUZZ_CHECK(out.error || decoder.buffered() <= stream.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view stream = fuzz::text(data + 1, size - 1);
  const Outcome whole = decodeAll(stream, stream.size() + 1);
  const Outcome pieces = decodeAll(stream, piece);
  FUZZ_CHECK(whole.error == pieces.error);
  FUZZ_CHECK(whole.values.size() == pieces.values.size());
  for (std::size_t i = 0; i < whole.values.size(); ++i) {
    FUZZ_CHECK(whole.values[i].type_id == pieces.values[i].type_id);
    FUZZ_CHECK(whole.values[i].bytes == pieces.values[i].bytes);
  }
  return 0;
}
