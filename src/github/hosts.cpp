/*
 * Works out where a GitHub installation's API lives from its web address, and decides which URLs
 * belong to that API. parseGitHubUrl first refuses anything but a bare https root, then picks one
 * of three layouts by host name: github.com, a ghe.com subdomain, or a server with its API under
 * /api/v3/. The resulting api URL is the root that onApi measures requests against, and
 * TokenTransport adds the token only where onApi agrees.
 */
#include "github/hosts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "net/http.h"

namespace github {
namespace {

// The reason alone: the caller names the value (a setting's error does).
base::Error gitHubUrlError(std::string_view reason) { return base::makeError("GitHubUrlError", std::string(reason)); }

bool validPort(std::string_view port) {
  // At most five digits keeps the sum below at 99999 or less, well within an int.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (const char c : port) value = value * 10 + (c - '0');  // the parser checked the digits
  return value >= 1 && value <= 65535;
}

}  // namespace

Hosts gitHubDotCom() {
  auto api = net::Url::parse("https://api.github.com/");
  // The false marks the default; parseGitHubUrl sets named to true for a host that was given.
  return Hosts{api ? *std::move(api) : net::Url(), "github.com", false};
}

Result<Hosts> parseGitHubUrl(std::string_view web_url) {
  auto parsed = net::Url::parse(web_url);
  if (!parsed) return std::unexpected(gitHubUrlError(net::redactedUrlError(parsed.error()).text()));
  const net::Url& url = *parsed;
  if (url.scheme() != "https") return std::unexpected(gitHubUrlError("want an https:// URL"));
  if (!url.userinfo().empty() || web_url.find('@') != std::string_view::npos)
    return std::unexpected(gitHubUrlError("want no user information"));
  if (url.hostname().empty()) return std::unexpected(gitHubUrlError("want a host"));
  if (!url.port().empty() && !validPort(url.port()))
    return std::unexpected(gitHubUrlError("want a port from 1 to 65535"));
  if (!url.rawPath().empty() && url.rawPath() != "/")
    return std::unexpected(gitHubUrlError("want no path: the web site's root, not the API's"));
  // Searching the raw text also catches a bare "?" or "#" with nothing after it.
  if (web_url.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(gitHubUrlError("want no query or fragment"));

  const std::string host = base::asciiLower(url.host());
  const std::string hostname = base::asciiLower(url.hostname());
  if (host == "github.com") {
    Hosts hosts = gitHubDotCom();
    hosts.named = true;
    return hosts;
  }
  if (hostname.ends_with(".github.com")) return std::unexpected(gitHubUrlError("want the web site's host, github.com"));
  constexpr std::string_view kCloud = ".ghe.com";
  if (hostname == kCloud.substr(1) || hostname.ends_with(kCloud)) {
    const std::string_view subdomain = std::string_view(hostname).substr(0, hostname.size() - kCloud.size());
    if (hostname == kCloud.substr(1) || subdomain.empty() || subdomain.find('.') != std::string_view::npos ||
        subdomain == "api")
      return std::unexpected(gitHubUrlError("want https://SUBDOMAIN.ghe.com, one label before ghe.com"));
    ASSIGN_OR_RETURN(net::Url api, net::Url::parse(fmt::format("https://api.{}/", host)));
    return Hosts{std::move(api), host, true};
  }
  ASSIGN_OR_RETURN(net::Url api, net::Url::parse(fmt::format("https://{}/api/v3/", host)));
  return Hosts{std::move(api), host, true};
}

bool onApi(const net::Url& api, const net::Url& url) {
  if (!net::sameOrigin(api, url)) return false;
  // The root's path ends in "/", so "/api/v3/" does not take "/api/v30".
  const std::string root = api.rawPath().empty() ? "/" : api.rawPath();
  const std::string path = url.rawPath().empty() ? "/" : url.rawPath();
  if (!path.starts_with(root)) return false;
  // A dot segment (written or escaped) could lead a server out from under
  // the root.
  const std::string& decoded = url.path();
  // Walks the decoded path, so "%2e%2e" is seen as ".." and an escaped slash also splits segments.
  // The last segment ends at size(), which moves at past the end and stops the loop.
  for (std::size_t at = 0; at <= decoded.size();) {
    const std::size_t end = std::min(decoded.find('/', at), decoded.size());
    const std::string_view segment = std::string_view(decoded).substr(at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace github
