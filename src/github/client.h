// The GitHub client: the token-adding transport, the archive-link lookup of
// the repository archive operation (GET repos/OWNER/NAME/FORMAT, answered
// with a redirect to the archive) and the head-commit query (GET
// repos/OWNER/NAME/commits/HEAD in its bare-id media type).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "github/hosts.h"
#include "github/rate_limit.h"
#include "net/http.h"
#include "net/url.h"

namespace github {

// Root of github.com's REST API (gitHubDotCom().api); request paths are
// resolved against the root, so the closing "/" matters.
inline constexpr std::string_view kApiBase = "https://api.github.com/";
inline constexpr std::string_view kAccept = "application/vnd.github.v3+json";
inline constexpr std::string_view kUserAgent = "repomirror-github/0.1";
// How a failure message of the run names the lookup: kLookupName + " returned error: " + text.
inline constexpr std::string_view kLookupName = "GetArchiveLink";
// The media type in which the commits endpoint answers with the bare commit id.
inline constexpr std::string_view kCommitIdAccept = "application/vnd.github.sha";
inline constexpr std::string_view kHeadCommitName = "GetHeadCommit";
// A commit id is 40 hex digits (SHA-1 repositories) or 64 (SHA-256); the
// answer carrying one has no business being longer than this, and no more of
// it is read (decoded bytes).
inline constexpr std::size_t kMaxCommitAnswer = 1024;
// GitHub's ETags are a quoted hash of some 70 characters.
inline constexpr std::size_t kMaxETag = 256;

// A full commit id: 40 or 64 lower-case hex digits.
[[nodiscard]] bool isCommitId(std::string_view text);
// An ETag that may go into an If-None-Match header: an entity tag of HTTP's
// form, "..." or W/"...", at most kMaxETag characters, printable ASCII
// between the quotes and no quote among them (so no header can be smuggled
// in). "*" is none: it would match any current answer.
[[nodiscard]] bool isUsableETag(std::string_view text);

// Where the bearer token of the API requests comes from: a fixed token, or
// an App's installation token that is exchanged again when it is due
// (app_sign_in.h). Called from any thread. The token is a secret: no error
// text holds it.
class AccessToken {
 public:
  virtual ~AccessToken() = default;
  virtual Result<std::string> get() = 0;
};

class FixedToken final : public AccessToken {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  Result<std::string> get() override { return token_; }

 private:
  std::string token_;
};

// Sends each request with "Authorization: Bearer TOKEN" (replacing any value
// the request had) when it is on the API (onApi: the scheme, host and port of
// api_base and a path under its path), and without "Authorization"
// otherwise, so the token never leaves the API (on an Enterprise Server, whose
// API shares its host with the web site and the archives, never leaves
// /api/v3/).
// The token is asked for each request to the API host; when that fails the
// request is not sent and the failure comes back. The caller's request is
// not altered; answers and failures come back as the inner transport gave
// them. An empty token still sends "Bearer ".
class TokenTransport final : public net::Transport {
 public:
  TokenTransport(std::string token, net::Url api_base, net::Transport& inner);
  TokenTransport(AccessToken& token, net::Url api_base, net::Transport& inner);
  Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override;

 private:
  std::unique_ptr<AccessToken> own_token_;  // the fixed token of the first form
  AccessToken* token_;
  net::Url api_base_;
  net::Transport* inner_;
};

// What one lookup gives: the link or the error, and the last answer whenever
// one arrived (also with an unexpected status or an unreadable Location).
struct ArchiveLookup {
  Result<net::Url> link;
  std::optional<net::Response> response;
};

// What the head-commit query found.
struct HeadCommit {
  enum class State {
    Found,        // 200: commit holds the head's id
    NotModified,  // 304: the head is still the one the sent ETag answered
    Empty,        // 409: the repository has no commits
  };
  State state = State::Found;
  std::string commit;  // Found only
  std::string etag;    // Found only: the answer's ETag, "" when it sent none usable
};

class GitHubClient {
 public:
  // Builds no connection and sends nothing. token is used as given, untrimmed;
  // requests go to hosts.api.
  GitHubClient(std::string token, net::Transport& transport, Hosts hosts = gitHubDotCom());
  // The same with the token asked of token for each request, and, with a
  // gate, every request to the API origin held by it and a rate-limit
  // refusal tried again (RateLimitTransport); the token is asked again for
  // each try.
  GitHubClient(AccessToken& token, net::Transport& transport, RateLimitGate* gate, Hosts hosts = gitHubDotCom());
  // Its transports refer to each other.
  GitHubClient(const GitHubClient&) = delete;
  GitHubClient& operator=(const GitHubClient&) = delete;

  [[nodiscard]] const Hosts& hosts() const { return hosts_; }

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

  // Asks for the commit at the head of the default branch of owner/name,
  // with "If-None-Match: etag" when etag is not empty (it must be
  // isUsableETag). Sent like the lookup (the same headers but Accept, one 301
  // followed, no retry); a 304 counts only when an ETag was sent. Errors: the
  // parser's, the transport's unchanged, unexpectedStatusError for any other
  // status, "GitHubError" for an answer that is not a commit id (reading
  // stops past kMaxCommitAnswer decoded bytes, and that is not one either).
  // Owner and name go into the path unescaped, as for the lookup.
  Result<HeadCommit> getHeadCommit(std::string_view owner, std::string_view name, std::string_view etag);

  // GET of reference resolved against the API root (an absolute URL stays
  // itself) with headers added to the client's own (Accept, User-Agent, the
  // token on the API, the gate); a 301 is followed once, its Location
  // resolved against the API root. Bodies of answers go to sink. The building
  // block of the listings (github/listings.h). Errors: the parser's
  // (redacted), the transport's and the sink's unchanged.
  Result<net::Response> fetchFollowingMove(std::string_view reference, const net::Headers& headers,
                                           net::ResponseSink& sink);

 private:
  Result<net::Response> fetch(const net::Url& url, const net::Headers& headers, net::ResponseSink& sink);

  Hosts hosts_;
  TokenTransport authorized_;
  std::optional<RateLimitTransport> limited_;  // with a gate: over authorized_
  net::Transport* transport_;                  // limited_ when there is one, else authorized_
};

}  // namespace github
