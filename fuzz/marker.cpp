// mirror::parseMarker: the incremental marker OWNER/NAME/latest.json read
// back from the bucket. The input is the marker's text; the repository is
// octo/hello.
#include "mirror/incremental/marker.h"
#include "fuzz.h"
#include "github/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const mirror::RepoLocator locator{"octo", "hello"};
  const auto marker = mirror::parseMarker(text, locator);
  if (!marker) {
    FUZZ_CHECK(marker.error().type() == "InvalidMarker");
    return 0;
  }
  // What is accepted is what the marker promises, and writes back as read.
  FUZZ_CHECK(github::isCommitId(marker->commit));
  FUZZ_CHECK(marker->key.starts_with("octo/hello/"));
  FUZZ_CHECK(marker->etag.empty() || github::isUsableETag(marker->etag));
  const auto again = mirror::parseMarker(mirror::markerDocument(*marker), locator);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->commit == marker->commit && again->key == marker->key && again->etag == marker->etag);
  return 0;
}
