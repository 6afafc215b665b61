// github listings: a page's Link header values (the first line, values cut at
// "\t") and a page body (the rest) read as the organisation and user listings
// read them. Whatever the bytes, the decoders fail only with their own error
// type, and a next link found is one of the link targets written.
#include <string>
#include <vector>

#include "fuzz.h"
#include "github/listings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  std::string_view links = fuzz::cut(input, "\n");
  std::vector<std::string> values;
  while (!links.empty()) values.emplace_back(fuzz::cut(links, "\t"));
  if (const auto next = github::nextLink(values)) {
    bool written = false;
    for (const std::string& value : values) written = written || value.find("<" + *next + ">") != std::string::npos;
    FUZZ_CHECK(written);
  }
  std::vector<github::ListedRepository> page;
  if (auto decoded = github::decodeRepositoryArray(input, page); !decoded)
    FUZZ_CHECK(decoded.error().type() == "GitHubError");
  std::vector<github::ListedRepository> member;
  (void)github::decodeRepositoryMember(input, "repositories", member);
  return 0;
}
