#include <gtest/gtest.h>

#include "net/url.h"

namespace {

// RFC 3986 section 5.4.1 and 5.4.2 (strict parser: "http:g" stays as it is).
constexpr struct {
  std::string_view reference, want;
} kResolve[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // abnormal examples
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(UrlResolve, FollowsRfc3986Examples) {
  const auto base = net::Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base) << base.error().text();
  for (const auto& c : kResolve) {
    SCOPED_TRACE(c.reference);
    const auto got = base->resolve(c.reference);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->toString(), c.want);
  }
}

TEST(UrlResolve, KeepsEmptySegmentsAndEscapes) {
  constexpr struct {
    std::string_view base, reference, want_target, want_path;
  } kCases[] = {
      {"https://api.github.com/", "repos///zipball", "/repos///zipball", "/repos///zipball"},
      {"https://api.github.com/", "repos/a//zipball", "/repos/a//zipball", "/repos/a//zipball"},
      {"https://api.github.com/", "repos/../../x/zipball", "/x/zipball", "/x/zipball"},
      {"https://api.github.com/", "repos/a%2Fb/c/zipball", "/repos/a%2Fb/c/zipball", "/repos/a/b/c/zipball"},
      {"https://api.github.com/", "", "/", "/"},
      {"https://h", "g", "/g", "/g"},  // empty base path with an authority merges under "/"
      {"https://h/a/b", "//other:8443/x?y", "/x?y", "/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    const auto base = net::Url::parse(c.base);
    ASSERT_TRUE(base) << base.error().text();
    const auto got = base->resolve(c.reference);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->requestTarget(), c.want_target);
    EXPECT_EQ(got->path(), c.want_path);
  }
}

TEST(UrlParse, SplitsComponents) {
  constexpr struct {
    std::string_view text, scheme, userinfo, host, hostname, port, path, raw_path, query, fragment, target;
  } kCases[] = {
      {"https://user:pw@github.com:443/a/b?x=1#frag", "https", "user:pw", "github.com:443", "github.com", "443", "/a/b",
       "/a/b", "x=1", "frag", "/a/b?x=1"},
      {"HTTP://GitHub.com/a", "http", "", "GitHub.com", "GitHub.com", "", "/a", "/a", "", "", "/a"},
      {"//github.com/a/b", "", "", "github.com", "github.com", "", "/a/b", "/a/b", "", "", "/a/b"},
      {"github.com/a/b", "", "", "", "", "", "github.com/a/b", "github.com/a/b", "", "", "github.com/a/b"},
      {"https://github.com/a%2Fb/c", "https", "", "github.com", "github.com", "", "/a/b/c", "/a%2Fb/c", "", "",
       "/a%2Fb/c"},
      {"https://h/a%20b/c d", "https", "", "h", "h", "", "/a b/c d", "/a%20b/c%20d", "", "", "/a%20b/c%20d"},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "::1", "8080", "/x", "/x", "", "", "/x"},
      {"http://h:/x", "http", "", "h:", "h", "", "/x", "/x", "", "", "/x"},
      {"https://h", "https", "", "h", "h", "", "", "", "", "", "/"},
      {"https://h/p?q?r#f#g", "https", "", "h", "h", "", "/p", "/p", "q?r", "f#g", "/p?q?r"},
      {"", "", "", "", "", "", "", "", "", "", "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto url = net::Url::parse(c.text);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->userinfo(), c.userinfo);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->rawPath(), c.raw_path);
    EXPECT_EQ(url->rawQuery(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->requestTarget(), c.target);
  }
}

TEST(UrlParse, TextFormRoundTrips) {
  constexpr std::string_view kLinks[] = {
      "https://codeload.github.com/a/b/legacy.zip/refs/heads/main?token=ABC",
      "https://codeload.github.com/a/b/zip/main",
      "http://u:p@h:8080/p;x?q=1&r=%20#frag",
      "https://h/a%2Fb/c",
      "/relative/path?x",
      "relative",
      "mailto:someone@example.com",
      "https://h/?",
      "https://h/#",
      "http://",
      "file:///etc/hosts",
      "",
  };
  for (const auto link : kLinks) {
    SCOPED_TRACE(link);
    const auto url = net::Url::parse(link);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->toString(), link);
  }
  // Text that must be escaped to be valid comes back escaped.
  const auto spaced = net::Url::parse("https://h/a b#c d");
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(spaced->toString(), "https://h/a%20b#c%20d");
}

TEST(UrlParse, RefusesMalformedText) {
  constexpr struct {
    std::string_view text, want;
  } kCases[] = {
      {"https://github.com/a%zzb", R"(parse "https://github.com/a%zzb": invalid URL escape "%zz")"},
      {"https://github.com/a%2", R"(parse "https://github.com/a%2": invalid URL escape "%2")"},
      {"https://h/a#%x", R"(parse "https://h/a#%x": invalid URL escape "%x")"},
      {std::string_view("http://h/\0x", 11), R"(parse "http://h/\x00x": net/url: invalid control character in URL)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h/#\x7f", R"(parse "http://h/#\x7f": net/url: invalid control character in URL)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://u\"@h/", R"(parse "http://u\"@h/": net/url: invalid userinfo)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    const auto url = net::Url::parse(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().type(), "UrlError");
    EXPECT_EQ(url.error().text(), c.want);
    const auto* fault = net::urlFault(url.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->op, "parse");
    EXPECT_EQ(fault->url, c.text);
  }
}

TEST(UrlQuoted, EscapesLikeGo) {
  constexpr struct {
    std::string_view text, want;
  } kCases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v\x01", R"("\a\b\f\n\r\t\v\x01")"},
      {"é☃", "\"é☃\""},
      {"\xc2\xa0\xc2\x85\xef\xbb\xbf", R"("\u00a0\u0085\ufeff")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(net::quoted(c.text), c.want);
  }
}

}  // namespace
