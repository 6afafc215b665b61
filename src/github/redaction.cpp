/*
 * Scans text for "://" and swaps a token-shaped user name after it for a fixed word; the URL and
 * URL-error functions both pass their URL text through that one scan.
 */
#include "github/redaction.h"

#include <algorithm>
#include <array>

#include "net/http.h"
#include "net/url.h"

namespace github {
namespace {

constexpr std::array<std::string_view, 6> kTokenPrefixes = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"};

}  // namespace

bool looksLikeToken(std::string_view text) {
  return std::ranges::any_of(kTokenPrefixes, [text](std::string_view prefix) {
    return text.size() > prefix.size() && text.starts_with(prefix);
  });
}

std::string withTokenUsersRedacted(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    const std::size_t start = at + 3;
    // With no delimiter left, find_first_of gives npos, and min turns that into the end of the
    // text.
    const std::size_t end = std::min(text.size(), text.find_first_of("/?#'\" \t\r\n<>", start));
    const std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(from, start - from));
    // The last '@' splits off the host, so an '@' inside a password stays in the userinfo. Without
    // one the userinfo is empty, and a host that looks like a token is left alone.
    const auto sign = authority.rfind('@');
    const std::string_view userinfo = sign == std::string_view::npos ? std::string_view() : authority.substr(0, sign);
    const std::string_view user = userinfo.substr(0, userinfo.find(':'));
    if (!user.empty() && looksLikeToken(user)) {
      out += "REDACTED";
      out.append(authority.substr(user.size()));
    } else {
      out.append(authority);
    }
    // The delimiter at end is not yet copied; the next round or the final append writes it.
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string redactedUrl(std::string_view url) { return withTokenUsersRedacted(net::redactedUrl(url)); }

base::Error redactedUrlError(const base::Error& error) {
  const net::UrlFault* fault = net::urlFault(error);
  if (fault == nullptr) return error;
  // The error is rebuilt from its parts, so op and reason carry over and only the URL passes
  // through the scan.
  return net::urlError(fault->op, withTokenUsersRedacted(fault->url), fault->reason);
}

}  // namespace github
