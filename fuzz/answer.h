// The input of the fuzzers of error answers: the status code on the first
// line, header lines ("Name:value") up to a blank line, then the body.
#pragma once

#include <charconv>
#include <string_view>

#include "fuzz.h"
#include "net/http.h"

namespace fuzz {

// The status and headers, taken off input, which keeps the body.
inline net::Response answerHead(std::string_view& input) {
  const std::string_view status = cut(input, "\n");
  net::Response response;
  std::from_chars(status.data(), status.data() + status.size(), response.status);
  for (std::string_view head = cut(input, "\n\n"); !head.empty();) {
    std::string_view value = cut(head, "\n");
    const std::string_view name = cut(value, ":");
    response.headers.add(name, value);
  }
  return response;
}

}  // namespace fuzz
