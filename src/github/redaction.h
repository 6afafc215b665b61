// GitHub tokens kept out of printed URLs. GitHub's tokens begin with prefixes
// it documents for secret scanning (ghp_ personal, gho_ OAuth, ghu_
// user-to-server, ghs_ server-to-server, ghr_ refresh, github_pat_
// fine-grained); one written as the user part of a URL
// (https://ghp_...@github.com/O/R) is a credential, whatever the URL's rules
// call it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace github {

// Whether text begins with one of the token prefixes and has more after it.
[[nodiscard]] bool looksLikeToken(std::string_view text);

// text with the user part of every "scheme://user@" or "scheme://user:...@"
// in it shown as "REDACTED" where the user looksLikeToken; any other user
// name, and everything else, stays as it is.
[[nodiscard]] std::string withTokenUsersRedacted(std::string_view text);

// A URL for a printed line: net::redactedUrl's form, a token-shaped user
// part shown as "REDACTED".
[[nodiscard]] std::string redactedUrl(std::string_view url);

// A URL error (`parse "URL": reason`) with a token-shaped user part of its
// URL shown as "REDACTED", and nothing else of it changed (compose with
// net::redactedUrlError to hide a password too); any other error comes back
// as it is.
[[nodiscard]] base::Error redactedUrlError(const base::Error& error);

}  // namespace github
