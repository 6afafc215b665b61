// git::parseAdvertisement and git::parseRefs: a discovery answer and an
// ls-refs answer from a git server, which go into bundle headers and markers.
// The input is either answer; both readers are given it.
#include "fuzz.h"
#include "git/upload_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (const auto advertisement = git::parseAdvertisement(input)) {
    FUZZ_CHECK(advertisement->has("ls-refs") && advertisement->has("fetch"));
    (void)git::lsRefsRequest(*advertisement);
  }
  for (const auto format : {git::ObjectFormat::Sha1, git::ObjectFormat::Sha256}) {
    const auto refs = git::parseRefs(input, format);
    if (!refs) continue;
    // Only names and ids a bundle line can carry, in strict name order.
    for (std::size_t i = 0; i < refs->refs.size(); ++i) {
      FUZZ_CHECK(git::isSafeRefName(refs->refs[i].name));
      FUZZ_CHECK(git::isObjectName(refs->refs[i].oid, format));
      FUZZ_CHECK(refs->refs[i].name.starts_with("refs/heads/") || refs->refs[i].name.starts_with("refs/tags/"));
      if (i > 0) FUZZ_CHECK(refs->refs[i - 1].name < refs->refs[i].name);
    }
    if (refs->head) FUZZ_CHECK(git::isObjectName(*refs->head, format));
    const std::string header = git::bundleHeader(*refs);
    FUZZ_CHECK(header.ends_with("\n\n"));
  }
  return 0;
}
