/*
 * Chooses the proxy for a request from HTTPS_PROXY, HTTP_PROXY and NO_PROXY values, and hides
 * proxy passwords in text meant for display. The settings are read through a lookup function and
 * handed to proxyFor, which picks a proxy by scheme, then tests the host against the built-in
 * loopback exceptions and each NO_PROXY entry. An empty result means a direct connection. The only
 * shared state is the process-wide settings, filled at first use; the rest depends on its
 * arguments alone.
 */
#include "net/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "base/env.h"

namespace net {
namespace {

// An IPv4 or IPv6 address in network order; IPv4 is kept as 4 bytes so that
// it never equals an IPv6 address by accident.
struct Address {
  // Only the first size bytes count; a mapped address cut down to IPv4 leaves old bytes behind
  // them, so comparisons must stop at size.
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  Address a;
  if (::inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
    // An IPv4-mapped IPv6 address is the IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      a.size = 4;
    }
    return a;
  }
  return std::nullopt;
}

// Compares whole bytes first, then the leading bits of the next one. With bits = 20 two bytes must
// be equal and the third is compared under the mask 0xf0. The caller keeps bits between 0 and size
// * 8.
bool samePrefix(const Address& a, const Address& b, int bits) {
  if (a.size != b.size) return false;
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  // Must come before the masked compare: for a /128 prefix i is 16 here, one past the array.
  if (bits == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
  return (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

bool isLoopback(const Address& a) {
  if (a.size == 4) return a.bytes[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), kLoopback6, 16) == 0;
}

// Splits "host:port" or "[v6]:port"; nullopt when the text has no port part.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const auto colon = text.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// An entry without a port covers every port.
bool portMatches(std::string_view want, std::string_view port) { return want.empty() || want == port; }

// Whether one NO_PROXY entry (trimmed, lower-cased, not "*") names the host.
bool entryMatches(std::string_view entry, std::string_view host, const std::optional<Address>& ip,
                  std::string_view port) {
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = parseAddress(entry.substr(0, slash));
    const auto bits_text = entry.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    // The end check refuses trailing text such as "8x", and the upper bound keeps samePrefix
    // inside the address: 32 for IPv4, 128 for IPv6.
    if (!network || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
        bits > static_cast<int>(network->size * 8))
      return false;  // not a CIDR block, and a slash belongs in no host name
    return ip && samePrefix(*network, *ip, bits);
  }
  std::string_view entry_host = entry;
  std::string_view entry_port;
  if (const auto split = splitHostPort(entry)) {
    entry_host = split->first;
    entry_port = split->second;
    if (entry_host.empty()) return false;  // ":80" names no host
  }
  if (const auto entry_ip = parseAddress(entry_host)) {
    return ip && entry_ip->size == ip->size && std::memcmp(entry_ip->bytes.data(), ip->bytes.data(), ip->size) == 0 &&
           portMatches(entry_port, port);
  }
  // "*.example.com" becomes ".example.com"; the leading dot then means subdomains only, while
  // plain "example.com" also matches the host itself.
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  const bool match_bare = !entry_host.starts_with('.');
  const std::string_view domain = match_bare ? entry_host : entry_host.substr(1);
  if (domain.empty()) return false;
  // The dot before the suffix keeps matches on label borders: for "example.com", "a.example.com"
  // has '.' at index 13 - 11 - 1 = 1 and matches, "badexample.com" has 'd' at index 2 and does
  // not.
  const bool subdomain =
      host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  return (subdomain || (match_bare && host == domain)) && portMatches(entry_port, port);
}

// A value without a scheme is taken as an HTTP proxy. socks5 becomes socks5h, with which libcurl
// leaves resolving the host name to the proxy.
std::string proxyUrl(std::string_view value) {
  if (value.find("://") == std::string_view::npos) return "http://" + std::string(value);
  if (base::asciiLower(value.substr(0, 9)) == "socks5://") return "socks5h://" + std::string(value.substr(9));
  return std::string(value);
}

constexpr std::string_view kRedacted = "REDACTED";

// The "user:password" before the last '@' of url's authority-and-rest, or
// "" when it has no password. The last '@' of the whole text is taken, so
// that a password with an unescaped '/' or '@' is found whole.
std::string_view userinfoWithPassword(std::string_view url) {
  const auto scheme = url.find("://");
  const std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto sign = rest.rfind('@');
  if (sign == std::string_view::npos) return {};
  const std::string_view userinfo = rest.substr(0, sign);
  return userinfo.find(':') == std::string_view::npos ? std::string_view() : userinfo;
}

}  // namespace

std::string withUrlPasswordsRedacted(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    const std::size_t start = at + 3;
    const auto end = std::min(text.size(), text.find_first_of("/?#'\" \t\r\n<>", start));
    const std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(from, start - from));
    const auto sign = authority.rfind('@');
    const auto colon = authority.find(':');
    // A missing colon is npos, which is never below sign, so a user name alone is left unchanged.
    if (sign != std::string_view::npos && colon < sign) {
      out.append(authority.substr(0, colon + 1));
      out.append(kRedacted);
      out.append(authority.substr(sign));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// Replaces the proxy's exact user information first, because the general pass ends an authority at
// '/' and would miss part of a password holding one.
std::string withProxyPasswordRedacted(std::string_view text, std::string_view proxy) {
  std::string out(text);
  if (const std::string_view userinfo = userinfoWithPassword(proxy); !userinfo.empty()) {
    const std::string hidden = std::string(userinfo.substr(0, userinfo.find(':') + 1)) + std::string(kRedacted);
    // The search resumes after the replacement; otherwise a password that is itself "REDACTED"
    // would be found again without end.
    for (auto at = out.find(userinfo); at != std::string::npos; at = out.find(userinfo, at + hidden.size()))
      out.replace(at, userinfo.size(), hidden);
  }
  return withUrlPasswordsRedacted(out);
}

ProxySettings proxySettingsFrom(const EnvLookup& lookup) {
  const auto either = [&](std::string_view upper, std::string_view lower_name) {
    for (const auto name : {upper, lower_name})
      if (auto value = lookup(name); value && !value->empty()) return *value;
    return std::string();
  };
  return ProxySettings{either("HTTPS_PROXY", "https_proxy"), either("HTTP_PROXY", "http_proxy"),
                       either("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxySettings& settings, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  const std::string name = base::asciiLower(scheme);
  // Schemes other than http and https get no proxy. The conditional yields a temporary string,
  // which the reference keeps alive until the function returns.
  const std::string& proxy = name == "https" ? settings.https_proxy : name == "http" ? settings.http_proxy : "";
  if (proxy.empty()) return "";
  const std::string host_name = base::asciiLower(host);
  if (host_name.empty()) return proxyUrl(proxy);
  if (host_name == "localhost") return "";
  const auto ip = parseAddress(host_name);
  if (ip && isLoopback(*ip)) return "";
  // NO_PROXY entries may name a port, so a URL without one is compared by its scheme's default.
  const std::string effective_port = !port.empty() ? std::string(port) : name == "https" ? "443" : "80";

  std::string_view rest = settings.no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = base::asciiLower(base::trimBlanks(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (entryMatches(entry, host_name, ip, effective_port)) return "";
  }
  return proxyUrl(proxy);
}

const ProxySettings& processProxySettings() {
  // Initialised once, even with several threads calling; later changes to the environment are not
  // seen.
  static const ProxySettings settings =
      proxySettingsFrom([](std::string_view name) { return base::env::lookup(name); });
  return settings;
}

}  // namespace net
