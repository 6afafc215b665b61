// net::Url: parsing, the text form, and resolution of a reference against a
// base. The input is a base URL, optionally followed by a newline and a
// reference.
#include "net/url.h"

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const std::string_view base_text = fuzz::cut(input, "\n");
  const auto base = net::Url::parse(base_text);
  if (!base) {
    FUZZ_CHECK(net::urlFault(base.error()) != nullptr);
    return 0;
  }
  (void)base->hostname();
  (void)base->port();
  (void)base->requestTarget();
  // The text form reads back as the same URL. Not for a path that starts
  // with "//" and has no authority before it: Go writes that as it stands,
  // and so do we, although it reads back as an authority.
  if (!(base->host().empty() && base->rawPath().starts_with("//"))) {
    const std::string written = base->toString();
    const auto again = net::Url::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->toString() == written);
    FUZZ_CHECK(again->host() == base->host());
    // Without an authority a first segment with a colon is written after
    // "./", as Go writes it, so only the text form is the same.
    if (!base->host().empty()) FUZZ_CHECK(again->path() == base->path());
  }

  const auto resolved = base->resolve(input);
  if (!resolved) return 0;
  (void)resolved->requestTarget();
  // A resolved URL is one the parser accepts.
  if (!(resolved->host().empty() && resolved->rawPath().starts_with("//")))
    FUZZ_CHECK(net::Url::parse(resolved->toString()).has_value());
  return 0;
}
