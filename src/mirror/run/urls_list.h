// The list document, config.json: {"urls": ["https://github.com/owner/repo", ...]}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mirror {

struct UrlsListRequest {
  std::vector<std::string> Urls;  // JSON key "urls"; order and duplicates kept
};

// Decodes the list document with Go's rules: null gives an empty list, the
// key "urls" is matched exactly first and then with letter case ignored, the
// last matching key counts, a null element is "". Fails with the binder's
// SyntaxError or UnmarshalTypeError (see base/json_bind.h).
Result<UrlsListRequest> decodeUrlsList(std::string_view document);

}  // namespace mirror
