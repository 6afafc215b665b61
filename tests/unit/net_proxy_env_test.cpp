#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/proxy_env.h"

namespace {

TEST(NetProxyEnv, UpperCaseFirstThenLowerCase) {
  const std::map<std::string, std::string, std::less<>> env = {
      {"HTTPS_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"}, {"HTTP_PROXY", ""},
      {"http_proxy", "lower-http:8080"},    {"no_proxy", "internal.test"},
  };
  const auto settings = net::proxySettingsFrom([&](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(settings.https_proxy, "http://upper:3128");
  EXPECT_EQ(settings.http_proxy, "lower-http:8080");  // an empty upper-case value does not count
  EXPECT_EQ(settings.no_proxy, "internal.test");
}

constexpr struct {
  std::string_view no_proxy, scheme, host, port, want;  // want: the proxy, "" for direct
} kChoices[] = {
    // the scheme picks the variable
    {"", "https", "s3.amazonaws.com", "", "http://https-proxy:3128"},
    {"", "http", "example.com", "", "http://plain-proxy:8080"},
    {"", "ftp", "example.com", "", ""},
    // loopback is always direct
    {"", "https", "localhost", "", ""},
    {"", "https", "127.0.0.7", "9000", ""},
    {"", "https", "::1", "", ""},
    // "*" and empty entries
    {"*", "https", "example.com", "", ""},
    {" , ,", "https", "example.com", "", "http://https-proxy:3128"},
    // a domain matches itself and its subdomains, never a longer name
    {"example.com", "https", "example.com", "", ""},
    {"example.com", "https", "api.example.com", "", ""},
    {"example.com", "https", "badexample.com", "", "http://https-proxy:3128"},
    {"EXAMPLE.com", "https", "Api.Example.COM", "", ""},
    // a leading dot or "*." matches subdomains only
    {".example.com", "https", "example.com", "", "http://https-proxy:3128"},
    {".example.com", "https", "a.b.example.com", "", ""},
    {"*.example.com", "https", "a.example.com", "", ""},
    {"*.example.com", "https", "example.com", "", "http://https-proxy:3128"},
    // ports: the written one or the scheme's default
    {"example.com:443", "https", "example.com", "", ""},
    {"example.com:443", "https", "example.com", "8443", "http://https-proxy:3128"},
    {"example.com:8080", "http", "example.com", "8080", ""},
    // addresses and CIDR blocks
    {"10.1.2.3", "https", "10.1.2.3", "", ""},
    {"10.1.2.3", "https", "10.1.2.4", "", "http://https-proxy:3128"},
    {"10.0.0.0/8", "https", "10.200.3.4", "", ""},
    {"10.0.0.0/8", "https", "11.0.0.1", "", "http://https-proxy:3128"},
    {"10.0.0.0/8", "https", "ten.example", "", "http://https-proxy:3128"},
    {"fd00::/8", "https", "fd12::1", "", ""},
    {"[fd00::1]:443", "https", "fd00::1", "", ""},
    {"192.168.0.1:80", "http", "192.168.0.1", "", ""},
    {"192.168.0.1:80", "http", "192.168.0.1", "81", "http://plain-proxy:8080"},
    // a list with blanks around its entries
    {"foo.test, example.com ,bar.test", "https", "www.example.com", "", ""},
};

TEST(NetProxyEnv, ChoosesProxyOrDirect) {
  const net::ProxySettings settings{"https-proxy:3128", "http://plain-proxy:8080", ""};
  for (const auto& c : kChoices) {
    SCOPED_TRACE(std::string(c.no_proxy) + " | " + std::string(c.scheme) + "://" + std::string(c.host) + ":" +
                 std::string(c.port));
    auto with_list = settings;
    with_list.no_proxy = c.no_proxy;
    EXPECT_EQ(net::proxyFor(with_list, c.scheme, c.host, c.port), c.want);
  }
}

TEST(NetProxyEnv, ProxyValuesKeepTheirScheme) {
  EXPECT_EQ(net::proxyFor({"https://secure-proxy:443", "", ""}, "https", "a.test", ""), "https://secure-proxy:443");
  EXPECT_EQ(net::proxyFor({"socks5://s:1080", "", ""}, "https", "a.test", ""), "socks5h://s:1080");
  EXPECT_EQ(net::proxyFor({"", "", ""}, "https", "a.test", ""), "");
}

TEST(NetProxyEnv, ProxyPasswordsAreRedactedInTexts) {
  struct Case {
    std::string_view text, proxy, want;
  } const cases[] = {
      {"Unsupported proxy scheme for 'ftp://user:secret@host:1'", "ftp://user:secret@host:1",
       "Unsupported proxy scheme for 'ftp://user:REDACTED@host:1'"},
      // A password with characters that end an authority is still found whole.
      {"Could not resolve proxy: 'http://u:p/a ss@h'", "http://u:p/a ss@h",
       "Could not resolve proxy: 'http://u:REDACTED@h'"},
      {"via http://u:pw@one and socks5h://v:x%40y@two:9/", "",
       "via http://u:REDACTED@one and socks5h://v:REDACTED@two:9/"},
      {"http://user@host:1 and http://host:1/a:b@c", "http://user@host:1",
       "http://user@host:1 and http://host:1/a:b@c"},
      {"no URL here", "http://u:p@h", "no URL here"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::withProxyPasswordRedacted(c.text, c.proxy), c.want) << c.text;
}

}  // namespace
