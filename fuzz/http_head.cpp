// net::HeadReader: the lines of answer heads as libcurl hands them over, one
// per "\n" of the input (each with its line break). Besides not crashing:
// nothing is taken after the final head ended, a status code is three
// digits, and names and values carry no surrounding blanks.
#include "base/ascii.h"
#include "fuzz.h"
#include "net/curl_easy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  net::HeadReader reader;
  bool ended = false;
  while (!input.empty()) {
    const auto taken = reader.take(fuzz::nextLine(input));
    FUZZ_CHECK(taken == (ended            ? net::HeadReader::Line::After
                         : reader.ended() ? net::HeadReader::Line::Ended
                                          : net::HeadReader::Line::Head));
    ended = reader.ended();
  }
  const net::Head& head = reader.head();
  FUZZ_CHECK(head.status >= 0 && head.status <= 999);
  for (const auto& [name, value] : head.fields) {
    FUZZ_CHECK(base::trimBlanks(name) == name);
    FUZZ_CHECK(base::trimBlanks(value) == value);
  }
  (void)reader.finish();
  return 0;
}
