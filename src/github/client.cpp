#include "github/client.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace github {
namespace {

// The lookup only looks at the status and the Location header; the bodies
// (a redirect notice, an error document) are closed unread.
class SkipBody final : public net::ResponseSink {
 public:
  Result<Read> begin(const net::Response&) override { return Read::Skip; }
  Status write(std::string_view) override { return base::ok(); }
};

std::string effectivePort(const net::Url& url) {
  std::string port = url.port();
  if (!port.empty()) return port;
  if (url.scheme() == "https") return "443";
  if (url.scheme() == "http") return "80";
  return "";
}

bool sameOrigin(const net::Url& a, const net::Url& b) {
  return a.scheme() == b.scheme() && base::equalsIgnoringCase(a.hostname(), b.hostname()) &&
         effectivePort(a) == effectivePort(b);
}

net::Url parsedApiBase() {
  auto parsed = net::Url::parse(kApiBase);
  return parsed ? *std::move(parsed) : net::Url();
}

}  // namespace

TokenTransport::TokenTransport(std::string token, net::Url api_base, net::Transport& inner)
    : token_(std::move(token)), api_base_(std::move(api_base)), inner_(&inner) {}

Result<net::Response> TokenTransport::send(const net::Request& request, net::ResponseSink* sink) {
  net::Request copy = request;
  if (sameOrigin(copy.url, api_base_))
    copy.headers.set("Authorization", "Bearer " + token_);
  else
    copy.headers.remove("Authorization");
  return inner_->send(copy, sink);
}

GitHubClient::GitHubClient(std::string token, net::Transport& transport)
    : api_base_(parsedApiBase()), transport_(std::move(token), api_base_, transport) {}

Result<net::Response> GitHubClient::fetch(const net::Url& url) {
  net::Request request;
  request.method = net::Method::Get;
  request.url = url;
  request.headers.set("Accept", kAccept);
  request.headers.set("User-Agent", kUserAgent);
  SkipBody sink;
  return transport_.send(request, &sink);
}

ArchiveLookup GitHubClient::getArchiveLink(std::string_view owner, std::string_view name, std::string_view format) {
  const auto fail = [](base::Error error, std::optional<net::Response> response = std::nullopt) {
    return ArchiveLookup{std::unexpected(std::move(error)), std::move(response)};
  };
  auto target = api_base_.resolve(fmt::format("repos/{}/{}/{}", owner, name, format));
  if (!target) return fail(net::redactedUrlError(target.error()));
  auto answer = fetch(*target);
  if (!answer) return fail(answer.error());

  // A moved repository: follow once, resolved against the API base rather
  // than the answered URL, with the same headers. A second 301 is final.
  if (answer->status == 301) {
    auto moved = api_base_.resolve(answer->headers.get("Location"));
    if (!moved) return fail(net::redactedUrlError(moved.error()));
    answer = fetch(*moved);
    if (!answer) return fail(answer.error());
  }

  if (answer->status != 302) return fail(net::unexpectedStatusError(*answer), *answer);
  auto link = net::Url::parse(answer->headers.get("Location"));
  // A link may carry the archive host's short-lived token in its query.
  if (!link) return fail(net::redactedUrlError(link.error()), *answer);
  return ArchiveLookup{*std::move(link), *std::move(answer)};
}

}  // namespace github
