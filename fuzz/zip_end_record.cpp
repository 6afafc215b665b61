// mirror::zipEndRecordComment: the zip file comment read from the end of a
// downloaded archive. The input is the archive's tail.
#include "fuzz.h"
#include "mirror/incremental/archive_commit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view tail = fuzz::text(data, size);
  const auto comment = mirror::zipEndRecordComment(tail);
  if (!comment) return 0;
  // The comment closes the tail, and the record before it says its length.
  FUZZ_CHECK(comment->size() <= mirror::kMaxZipComment);
  FUZZ_CHECK(tail.size() >= mirror::kZipEndRecord + comment->size());
  FUZZ_CHECK(tail.ends_with(*comment));
  const std::size_t record = tail.size() - comment->size() - mirror::kZipEndRecord;
  FUZZ_CHECK(tail.substr(record, 4) == std::string_view("PK\x05\x06", 4));
  const auto low = static_cast<unsigned char>(tail[record + 20]);
  const auto high = static_cast<unsigned char>(tail[record + 21]);
  FUZZ_CHECK((static_cast<std::size_t>(low) | (static_cast<std::size_t>(high) << 8)) == comment->size());
  return 0;
}
