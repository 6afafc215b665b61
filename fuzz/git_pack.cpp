// git::PackChecker and git::FetchAnswer: a pack, and the side-band answer of
// a fetch, checked as they stream. The first input byte chooses the piece
// size (1 to 256), the second whether the rest is a pack or a whole fetch
// answer (odd: an answer).
#include <string>

#include "fuzz.h"
#include "git/upload_pack.h"

namespace {

Status checkPack(std::string_view pack, std::size_t piece) {
  git::PackChecker checker(git::ObjectFormat::Sha1);
  for (std::size_t at = 0; at < pack.size(); at += piece)
    if (auto updated = checker.update(pack.substr(at, piece)); !updated) return updated;
  return checker.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const bool answer = (data[1] & 1) != 0;
  const std::string_view input = fuzz::text(data + 2, size - 2);
  if (!answer) {
    // However the pack is cut into pieces, the verdict is the same (the
    // wording may differ: a bad zlib stream can show first as too much output).
    const Status whole = checkPack(input, input.size() + 1);
    const Status pieces = checkPack(input, piece);
    FUZZ_CHECK(whole.has_value() == pieces.has_value());
    if (!whole) FUZZ_CHECK(whole.error().type() == "PackError" && pieces.error().type() == "PackError");
    return 0;
  }
  std::string handed_on;
  git::FetchAnswer reader(git::ObjectFormat::Sha1, [&](std::string_view bytes) -> Status {
    handed_on.append(bytes);
    return {};
  });
  Status fed;
  for (std::size_t at = 0; at < input.size() && fed; at += piece) fed = reader.feed(input.substr(at, piece));
  if (!fed) return 0;
  const auto finished = reader.finish();
  // An answer accepted whole handed on exactly one valid pack.
  if (finished) {
    FUZZ_CHECK(checkPack(handed_on, handed_on.size() + 1).has_value());
    FUZZ_CHECK(finished->bytes == handed_on.size());
  }
  return 0;
}
