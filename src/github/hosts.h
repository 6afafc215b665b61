// Where GitHub is: the REST API's root and the host of the web site (and of
// git), for github.com, a GitHub Enterprise Server, or GitHub Enterprise
// Cloud with data residency (SUBDOMAIN.ghe.com).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace github {

struct Hosts {
  // The REST API's root, ending in "/": request paths are resolved against it.
  net::Url api;
  // The host repository and account URLs name, and git is served from, as a
  // URL's host field (":PORT" kept when written), lower case.
  std::string web;
  // Given by the user rather than the default: URLs on another host are then
  // refused instead of being looked up as they are on github.com.
  bool named = false;
};

// github.com: API https://api.github.com/, web and git github.com.
[[nodiscard]] Hosts gitHubDotCom();

// The hosts of the GitHub at web_url, "https://HOST" with an optional "/":
//   https://github.com           -> API https://api.github.com/
//   https://SUBDOMAIN.ghe.com    -> API https://api.SUBDOMAIN.ghe.com/
//   https://HOST[:PORT]          -> API https://HOST[:PORT]/api/v3/ (Enterprise Server)
// Errors (type "GitHubUrlError") say what is wrong, without repeating
// web_url: not https, user
// information, a path, query or fragment, a port that is not 1..65535, no
// host, an API host ("api.github.com") or a ghe.com name that is not one label.
Result<Hosts> parseGitHubUrl(std::string_view web_url);

// Whether url is on the API: the API root's scheme, host and port (a missing
// port is the scheme's), and a path under the root's path. Only such URLs get
// the token and are followed as the next page of a listing.
[[nodiscard]] bool onApi(const net::Url& api, const net::Url& url);

}  // namespace github
