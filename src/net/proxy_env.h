// Proxy choice from the environment: HTTPS_PROXY for https URLs, HTTP_PROXY
// for http URLs (each under its upper-case name first, then lower-case), and
// NO_PROXY (or no_proxy) naming the hosts reached directly. The transport
// reads the variables once per process and decides per request itself;
// libcurl never reads them, since its rules differ (it ignores HTTP_PROXY in
// upper case, and matches NO_PROXY entries differently).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct ProxySettings {
  std::string https_proxy;  // "" when unset
  std::string http_proxy;
  std::string no_proxy;
};

// Reads the settings through lookup (a variable's value, nullopt when unset):
// each takes the first non-empty value of its upper-case and lower-case name.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
[[nodiscard]] ProxySettings proxySettingsFrom(const EnvLookup& lookup);

// The proxy URL for a request to scheme://host:port, or "" for a direct
// connection. host is the bare host name or address (no brackets); port is
// the written port, "" for the scheme's default. Requests to "localhost" and
// to loopback addresses always go direct. NO_PROXY is a comma list whose
// entries are "*" (everything direct), an IP address or CIDR block, or a
// domain name: "example.com" matches it and its subdomains, ".example.com"
// (or "*.example.com") only subdomains; each may end in ":port" to match that
// port only. A proxy value without a scheme is taken as "http://value"; a
// "socks5://" proxy resolves names on the proxy's side, as "socks5h://".
[[nodiscard]] std::string proxyFor(const ProxySettings& settings, std::string_view scheme, std::string_view host,
                                   std::string_view port);

// text (an error message that may quote the proxy URL) with the password of
// the proxy, and of any other URL in it written "scheme://user:password@...",
// shown as "REDACTED".
[[nodiscard]] std::string withProxyPasswordRedacted(std::string_view text, std::string_view proxy);
// text (an error message that may quote URLs) with the password of every URL
// in it written "scheme://user:password@..." shown as "REDACTED".
[[nodiscard]] std::string withUrlPasswordsRedacted(std::string_view text);

// The settings of this process, read once through base::env at the first call.
[[nodiscard]] const ProxySettings& processProxySettings();

}  // namespace net
