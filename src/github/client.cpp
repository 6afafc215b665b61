#include "github/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "net/bounded_body.h"

namespace github {
namespace {

// The lookup only looks at the status and the Location header; the bodies
// (a redirect notice, an error document) are closed unread.
class SkipBody final : public net::ResponseSink {
 public:
  Result<Read> begin(const net::Response&) override { return Read::Skip; }
  Status write(std::string_view) override { return base::ok(); }
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool isCommitId(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && std::ranges::all_of(text, isHexDigit);
}

bool isUsableETag(std::string_view text) {
  if (text.size() > kMaxETag) return false;
  if (text.starts_with("W/")) text.remove_prefix(2);
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E (the
  // obs-text octets left out: printable ASCII only). Never "*", which
  // matches any current answer.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  return std::ranges::all_of(text.substr(1, text.size() - 2), [](char c) { return c >= '!' && c <= '~' && c != '"'; });
}

TokenTransport::TokenTransport(std::string token, net::Url api_base, net::Transport& inner)
    : own_token_(std::make_unique<FixedToken>(std::move(token))),
      token_(own_token_.get()),
      api_base_(std::move(api_base)),
      inner_(&inner) {}

TokenTransport::TokenTransport(AccessToken& token, net::Url api_base, net::Transport& inner)
    : token_(&token), api_base_(std::move(api_base)), inner_(&inner) {}

Result<net::Response> TokenTransport::send(const net::Request& request, net::ResponseSink* sink) {
  net::Request copy = request;
  if (onApi(api_base_, copy.url)) {
    ASSIGN_OR_RETURN(const std::string token, token_->get());
    copy.headers.set("Authorization", "Bearer " + token);
  } else {
    copy.headers.remove("Authorization");
  }
  return inner_->send(copy, sink);
}

GitHubClient::GitHubClient(std::string token, net::Transport& transport, Hosts hosts)
    : hosts_(std::move(hosts)), authorized_(std::move(token), hosts_.api, transport), transport_(&authorized_) {}

GitHubClient::GitHubClient(AccessToken& token, net::Transport& transport, RateLimitGate* gate, Hosts hosts)
    : hosts_(std::move(hosts)), authorized_(token, hosts_.api, transport), transport_(&authorized_) {
  if (gate != nullptr) transport_ = &limited_.emplace(*gate, hosts_.api, authorized_);
}

Result<net::Response> GitHubClient::fetch(const net::Url& url, const net::Headers& headers, net::ResponseSink& sink) {
  net::Request request;
  request.method = net::Method::Get;
  request.url = url;
  request.headers.set("Accept", kAccept);
  request.headers.set("User-Agent", kUserAgent);
  for (const auto& [field, value] : headers.entries()) request.headers.set(field, value);
  return transport_->send(request, &sink);
}

Result<net::Response> GitHubClient::fetchFollowingMove(std::string_view reference, const net::Headers& headers,
                                                       net::ResponseSink& sink) {
  auto target = hosts_.api.resolve(reference);
  if (!target) return std::unexpected(net::redactedUrlError(target.error()));
  ASSIGN_OR_RETURN(net::Response answer, fetch(*target, headers, sink));
  // A moved repository: follow once, resolved against the API base rather
  // than the answered URL, with the same headers. A second 301 is final.
  if (answer.status != 301) return answer;
  auto moved = hosts_.api.resolve(answer.headers.get("Location"));
  if (!moved) return std::unexpected(net::redactedUrlError(moved.error()));
  return fetch(*moved, headers, sink);
}

ArchiveLookup GitHubClient::getArchiveLink(std::string_view owner, std::string_view name, std::string_view format) {
  SkipBody sink;
  auto answer = fetchFollowingMove(fmt::format("repos/{}/{}/{}", owner, name, format), {}, sink);
  if (!answer) return ArchiveLookup{std::unexpected(answer.error()), std::nullopt};
  if (answer->status != 302) return ArchiveLookup{std::unexpected(net::unexpectedStatusError(*answer)), *answer};
  auto link = net::Url::parse(answer->headers.get("Location"));
  // A link may carry the archive host's short-lived token in its query.
  if (!link) return ArchiveLookup{std::unexpected(net::redactedUrlError(link.error())), *answer};
  return ArchiveLookup{*std::move(link), *std::move(answer)};
}

Result<HeadCommit> GitHubClient::getHeadCommit(std::string_view owner, std::string_view name, std::string_view etag) {
  net::Headers headers;
  headers.set("Accept", kCommitIdAccept);
  if (!etag.empty()) headers.set("If-None-Match", etag);
  const auto notAnId = [] {
    return base::makeError("GitHubError", fmt::format("{}: the answer is not a commit id", kHeadCommitName));
  };
  // Only a 200's body is read, and no further than an id could reach: an
  // answer that goes on (or decodes to far more) is cut there.
  net::BoundedBody sink(kMaxCommitAnswer, net::BodyOf::Success);
  auto fetched = fetchFollowingMove(fmt::format("repos/{}/{}/commits/HEAD", owner, name), headers, sink);
  if (!fetched) return std::unexpected(net::isBodyTooLong(fetched.error()) ? notAnId() : fetched.error());
  const net::Response& answer = *fetched;
  if (answer.status == 304 && !etag.empty()) return HeadCommit{HeadCommit::State::NotModified, "", ""};
  if (answer.status == 409) return HeadCommit{HeadCommit::State::Empty, "", ""};
  if (answer.status != 200) return std::unexpected(net::unexpectedStatusError(answer));
  if (!isCommitId(sink.body())) return std::unexpected(notAnId());
  const std::string answered_etag = answer.headers.get("ETag");
  return HeadCommit{HeadCommit::State::Found, sink.body(), isUsableETag(answered_etag) ? answered_etag : ""};
}

}  // namespace github
