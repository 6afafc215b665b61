/*
 * Turns a repository URL into an owner and a name and refuses pieces that could bend a path built
 * from them. urlParse splits without judging the pieces, so its result has to go through
 * checkLocator before it is used. Both build their refusals with refusedUrlError, which redacts
 * the URL before it enters a message.
 */
#include "mirror/repository/locator.h"

#include <fmt/format.h>

#include <optional>

#include "base/ascii.h"
#include "github/redaction.h"
#include "net/http.h"
#include "net/url.h"

namespace mirror {

namespace {

// Why piece cannot be a GitHub owner or repository name, if it cannot.
std::optional<std::string> refusal(std::string_view piece) {
  if (piece == "." || piece == "..") return std::string("is a dot segment");
  for (const char c : piece) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and the test
    // below 0x20 would take them for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return std::string("holds a NUL character");
    if (byte < 0x20 || byte == 0x7f) return std::string("holds a control character");
    if (c == ' ') return std::string("holds a blank");
    if (c == '/' || c == '?' || c == '#' || c == '%') return fmt::format("holds \"{}\"", c);
  }
  return std::nullopt;
}

}  // namespace

Result<RepoLocator> urlParse(std::string_view url, const github::Hosts& hosts) {
  // A user part of a token's shape is never printed, not even in the parse error.
  auto parsed_url = net::Url::parse(url);
  if (!parsed_url) return std::unexpected(github::redactedUrlError(parsed_url.error()));
  const net::Url& parsed = *parsed_url;
  if (!hosts.named && parsed.host() != hosts.web) return RepoLocator{};
  if (hosts.named && !base::equalsIgnoringCase(parsed.host(), hosts.web))
    return std::unexpected(refusedUrlError(url, fmt::format("not on {}", hosts.web)));
  std::string_view path = parsed.path();
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return RepoLocator{};
  const std::string_view rest = path.substr(slash + 1);
  // For the path "/octo/demo/tree/main" the owner is "octo" and rest is "demo/tree/main", cut at
  // its first slash to "demo". With no further slash, find gives npos and substr takes all of
  // rest.
  return RepoLocator{std::string(path.substr(0, slash)), std::string(rest.substr(0, rest.find('/')))};
}

base::Error refusedUrlError(std::string_view url, std::string_view reason) {
  return base::makeError("LocatorError",
                         fmt::format("refused repository URL {}: {}", net::quoted(github::redactedUrl(url)), reason));
}

Status checkLocator(const RepoLocator& locator, std::string_view url) {
  if (locator.owner.empty() && locator.name.empty()) return base::ok();
  // The owner is looked at first, so a URL with two bad pieces is reported for its owner alone.
  for (const auto& [role, piece] : {std::pair<std::string_view, const std::string&>{"owner", locator.owner},
                                    std::pair<std::string_view, const std::string&>{"name", locator.name}}) {
    if (const auto reason = refusal(piece))
      return std::unexpected(refusedUrlError(url, fmt::format("{} {} {}", role, net::quoted(piece), *reason)));
  }
  return base::ok();
}

}  // namespace mirror
