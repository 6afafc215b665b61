// The list document, config.json: {"urls": ["https://github.com/owner/repo", ...]}
// and, beside it, "accounts": whole organisations and users to mirror.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mirror {

// One entry of "accounts": a URL text "https://github.com/NAME", or an
// object {"url": ..., "forks": true, "archived": true, "include": [...],
// "exclude": [...]} whose keys but "url" may be left out; or the object
// {"installation": true, ...}, without "url", for the repositories the
// GitHub App's installation may read.
struct AccountEntry {
  std::string url;
  bool forks = true;     // forks are mirrored
  bool archived = true;  // archived repositories are mirrored
  // Patterns ("*", "?") on the repository name, letter case ignored: a
  // repository is mirrored when include is empty or one matches, and no
  // exclude pattern matches.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool installation = false;  // the App's installation, not an account; url is ""
};

struct UrlsListRequest {
  std::vector<std::string> Urls;       // JSON key "urls"; order and duplicates kept
  std::vector<AccountEntry> accounts;  // JSON key "accounts", exactly so written; in order
};

// Decodes the list document. "urls" with Go's rules: null gives an empty
// list, the key "urls" is matched exactly first and then with letter case
// ignored, the last matching key counts, a null element is "". Fails with
// the binder's SyntaxError or UnmarshalTypeError (see base/json_bind.h).
// Then "accounts", strictly: absent or null gives none; anything but a list
// of URL texts and objects of the keys above, each of its kind (booleans,
// lists of texts; "url" a text and required unless "installation" is
// true, and then not allowed), fails with type
// "AccountsError" naming the entry ("accounts[2]") and what is wrong. A
// document without "accounts" decodes as it did before accounts existed.
Result<UrlsListRequest> decodeUrlsList(std::string_view document);

}  // namespace mirror
