// net::Client: the redirect loop over a Transport. libcurl's own redirect
// following is never used, so that the rules (which codes, the method and body
// on each, Referer, the request limit and the error wording) are ours and the
// same over any transport, the scripted fake of the unit tests included.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/ascii.h"
#include "net/http.h"

namespace net {
namespace {

constexpr int kMaxRequests = 10;  // requests per send(), the first included
// A redirect answer's body is read (and dropped) only when it is this small,
// so its connection can be reused; a larger one is cut off instead.
constexpr std::uint64_t kRedirectBodyDrain = 2 * 1024;

enum class RedirectStep { Final, Follow, MissingLocation };

RedirectStep redirectStep(int status, bool has_location) {
  switch (status) {
    case 301:
    case 302:
    case 303: return has_location ? RedirectStep::Follow : RedirectStep::MissingLocation;
    case 307:
    case 308: return has_location ? RedirectStep::Follow : RedirectStep::Final;
    default: return RedirectStep::Final;
  }
}

// GET -> "Get": the operation word of error texts.
std::string methodWord(Method method) {
  std::string word = base::asciiLower(methodName(method));
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

base::Error urlError(std::string_view op, std::string_view url, base::Error cause) {
  std::string text = fmt::format("{} \"{}\": {}", op, redactedUrl(url), cause.text());
  return base::Error("UrlError", std::move(text), {}, std::move(cause));
}

base::Error redirectError(std::string text) { return base::makeError("RedirectError", std::move(text)); }

// Whether host is domain or one of its subdomains (host names lower-cased).
bool isDomainOrSubdomain(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;  // an IPv6 literal has no subdomains
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool isCredentialHeader(std::string_view name, const std::vector<std::string>& more) {
  const std::string key = base::asciiLower(name);
  if (key == "authorization" || key == "www-authenticate" || key == "cookie" || key == "cookie2") return true;
  return std::any_of(more.begin(), more.end(),
                     [&](const std::string& other) { return base::equalsIgnoringCase(name, other); });
}

std::string withoutUserinfo(const Url& url) {
  std::string text = url.toString();
  if (!url.userinfo().empty()) {
    const std::string auth = url.userinfo() + "@";
    if (const auto at = text.find(auth); at != std::string::npos) text.erase(at, auth.size());
  }
  return text;
}

// Passes the final answer on to the caller's sink (or collects its body) and
// drains or skips the bodies of redirect answers.
class FinalSink final : public ResponseSink {
 public:
  FinalSink(ResponseSink* target, std::string* collect) : target_(target), collect_(collect) {}

  void reset() {
    step_ = RedirectStep::Final;
    delivered_ = false;
  }
  [[nodiscard]] RedirectStep step() const { return step_; }
  // True once the final answer's head has been handed to the caller.
  [[nodiscard]] bool delivered() const { return delivered_; }

  Result<Read> begin(const Response& head) override {
    step_ = redirectStep(head.status, !head.headers.get("Location").empty());
    if (step_ != RedirectStep::Final) {
      const std::string length = head.headers.get("Content-Length");
      const bool digits = !length.empty() && length.size() <= 4 &&
                          std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); });
      const bool small = digits && std::stoull(length) <= kRedirectBodyDrain;
      return small ? Read::Body : Read::Skip;
    }
    delivered_ = true;
    if (target_ == nullptr) return Read::Body;
    return target_->begin(head);
  }

  Status write(std::string_view chunk) override {
    if (step_ != RedirectStep::Final) return base::ok();
    if (target_ == nullptr) {
      collect_->append(chunk);
      return base::ok();
    }
    return target_->write(chunk);
  }

 private:
  ResponseSink* target_;
  std::string* collect_;
  RedirectStep step_ = RedirectStep::Final;
  bool delivered_ = false;
};

}  // namespace

Result<Response> Client::send(Request request, ResponseSink* sink) {
  const std::string op = methodWord(request.method);
  const Headers initial_headers = request.headers;
  const std::string initial_host = base::asciiLower(request.url.hostname());
  bool credentials_dropped = false;
  std::string collected;
  FinalSink final_sink(sink, sink == nullptr ? &collected : nullptr);

  for (int sent = 1;; ++sent) {
    final_sink.reset();
    auto answer = transport_->send(request, &final_sink);
    if (!answer) {
      if (final_sink.delivered()) return std::unexpected(std::move(answer).error());
      return std::unexpected(urlError(op, request.url.toString(), std::move(answer).error()));
    }
    switch (final_sink.step()) {
      case RedirectStep::Final:
        if (sink == nullptr) answer->body = std::move(collected);
        return answer;
      case RedirectStep::MissingLocation:
        return std::unexpected(
            urlError(op, request.url.toString(),
                     redirectError(fmt::format("{} response missing Location header", answer->status))));
      case RedirectStep::Follow: break;
    }

    const std::string location = answer->headers.get("Location");
    auto target = request.url.resolve(location);
    if (!target)
      return std::unexpected(
          urlError(op, request.url.toString(),
                   redirectError(fmt::format("failed to parse Location header \"{}\": {}", redactedUrl(location),
                                             redactedUrlError(target.error()).text()))));
    if (sent >= kMaxRequests)
      return std::unexpected(
          urlError(op, location, redirectError(fmt::format("stopped after {} redirects", kMaxRequests))));

    Request next;
    next.url = std::move(*target);
    const bool resend_body = answer->status == 307 || answer->status == 308;
    next.method = request.method;
    if (!resend_body && request.method != Method::Get && request.method != Method::Head) next.method = Method::Get;
    if (resend_body) next.body = request.body;  // the body of the request answered, if any

    // Credentials go only to the first request's host and its subdomains,
    // and once a hop has dropped them they stay dropped: comparing each hop
    // with the one before would hand them from a foreign host to its own
    // subdomains again.
    if (!credentials_dropped) {
      const std::string to_host = base::asciiLower(next.url.hostname());
      credentials_dropped = !isDomainOrSubdomain(to_host, initial_host);
    }
    for (const auto& [name, value] : initial_headers.entries())
      if (!credentials_dropped || !isCredentialHeader(name, request.credential_headers)) next.headers.add(name, value);
    next.credential_headers = request.credential_headers;
    next.stall_limit = request.stall_limit;

    const bool downgrade = request.url.scheme() == "https" && next.url.scheme() == "http";
    if (!downgrade) {
      const std::string explicit_referer = initial_headers.get("Referer");
      next.headers.set("Referer", explicit_referer.empty() ? withoutUserinfo(request.url) : explicit_referer);
    }
    request = std::move(next);
  }
}

}  // namespace net
