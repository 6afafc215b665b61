// The GitHub client: the token-adding transport and the archive-link lookup
// of the repository archive operation (GET repos/OWNER/NAME/FORMAT, answered
// with a redirect to the archive).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace github {

// Root of the REST API; request paths are resolved against it, so the
// closing "/" matters.
inline constexpr std::string_view kApiBase = "https://api.github.com/";
inline constexpr std::string_view kAccept = "application/vnd.github.v3+json";
inline constexpr std::string_view kUserAgent = "repomirror-github/0.1";
// How a failure message of the run names the lookup: kLookupName + " returned error: " + text.
inline constexpr std::string_view kLookupName = "GetArchiveLink";

// Sends each request with "Authorization: Bearer TOKEN" (replacing any value
// the request had) when its scheme, host and port are those of api_base, and
// without "Authorization" otherwise, so the token never leaves the API host.
// The caller's request is not altered; answers and failures come back as the
// inner transport gave them. An empty token still sends "Bearer ".
class TokenTransport final : public net::Transport {
 public:
  TokenTransport(std::string token, net::Url api_base, net::Transport& inner);
  [[nodiscard]] Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override;

 private:
  std::string token_;
  net::Url api_base_;
  net::Transport* inner_;
};

// What one lookup gives: the link or the error, and the last answer whenever
// one arrived (also with an unexpected status or an unreadable Location).
struct ArchiveLookup {
  Result<net::Url> link;
  std::optional<net::Response> response;
};

class GitHubClient {
 public:
  // Builds no connection and sends nothing. token is used as given, untrimmed.
  explicit GitHubClient(std::string token, net::Transport& transport = net::defaultTransport());

  // Asks for the archive link of owner/name in format ("zipball"). Requests
  // go to the transport directly: no redirect is followed by a client, no
  // retry, no deadline. A 301 is followed once, its Location resolved against
  // the API base; the final answer must be a 302, whose Location (first
  // value, unresolved, "" when absent) is parsed as the link. The bodies are
  // never read. Errors: the parser's (no response when the request URL itself
  // does not parse), the transport's unchanged (no response), or
  // unexpectedStatusError for any other final status. Owner, name and format
  // go into the path unescaped: check them first (checkLocator).
  [[nodiscard]] ArchiveLookup getArchiveLink(std::string_view owner, std::string_view name, std::string_view format);

 private:
  [[nodiscard]] Result<net::Response> fetch(const net::Url& url);

  net::Url api_base_;
  TokenTransport transport_;
};

}  // namespace github
