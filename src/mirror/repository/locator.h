// The repository locator: owner and name taken from a repository URL of the
// GitHub web site, and the check that keeps them from steering a request path
// or a scratch path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "github/hosts.h"

namespace mirror {

struct RepoLocator {
  std::string owner;
  std::string name;
};

// The host that repository URLs name on github.com, compared byte for byte
// with the URL's host field (port included, user information not).
inline constexpr std::string_view kWebHost = "github.com";

// Splits url into owner and name: the first two pieces of the decoded path
// (one leading "/" dropped, empty pieces kept, nothing trimmed). The URL's
// host must be hosts.web: byte for byte for the default github.com, letter
// case ignored for a host the user named. A URL with fewer than two pieces
// gives an empty owner and name and no error, and so does one of another
// host with the default hosts. Fails when url does not parse (the parser's
// error) and, with a named host, when it names another host (type
// "LocatorError", `refused repository URL "URL": not on HOST`).
Result<RepoLocator> urlParse(std::string_view url, const github::Hosts& hosts = github::gitHubDotCom());

// Refuses an owner or name that is "." or "..", or that holds "/", "?", "#",
// "%", a control character (NUL included) or a blank: such a piece would
// change the lookup's request path or lead outside the scratch directory.
// An empty owner together with an empty name passes. The error (type
// "LocatorError") names url, credentials hidden, and the reason.
Status checkLocator(const RepoLocator& locator, std::string_view url);

// The one maker of "LocatorError": "refused repository URL "URL": REASON",
// the URL's credentials hidden.
[[nodiscard]] base::Error refusedUrlError(std::string_view url, std::string_view reason);

}  // namespace mirror
