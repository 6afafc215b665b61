#include "github/hosts.h"

#include <gtest/gtest.h>

namespace {

TEST(GitHubHosts, EachKindOfHostGivesItsApiAndWebHost) {
  const struct {
    std::string_view url, api, web;
  } cases[] = {
      {"https://github.com", "https://api.github.com/", "github.com"},
      {"https://GitHub.com/", "https://api.github.com/", "github.com"},
      {"https://ghe.example.com", "https://ghe.example.com/api/v3/", "ghe.example.com"},
      {"https://GHE.Example.com:8443/", "https://ghe.example.com:8443/api/v3/", "ghe.example.com:8443"},
      {"https://octo.ghe.com", "https://api.octo.ghe.com/", "octo.ghe.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto hosts = github::parseGitHubUrl(c.url);
    ASSERT_TRUE(hosts) << hosts.error().text();
    EXPECT_EQ(hosts->api.toString(), c.api);
    EXPECT_EQ(hosts->web, c.web);
    EXPECT_TRUE(hosts->named);
  }
  const github::Hosts fallback = github::gitHubDotCom();
  EXPECT_EQ(fallback.api.toString(), "https://api.github.com/");
  EXPECT_EQ(fallback.web, "github.com");
  EXPECT_FALSE(fallback.named);
}

TEST(GitHubHosts, RefusesWhatIsNotAWebSiteRoot) {
  const struct {
    std::string_view url, reason;
  } cases[] = {
      {"http://ghe.example.com", "want an https:// URL"},
      {"ghe.example.com", "want an https:// URL"},
      {"https://user:pw@ghe.example.com", "want no user information"},
      {"https://ghe.example.com/api/v3", "want no path"},
      {"https://ghe.example.com/org", "want no path"},
      {"https://ghe.example.com/?x=1", "want no query or fragment"},
      {"https://ghe.example.com#top", "want no query or fragment"},
      {"https://ghe.example.com:0", "want a port from 1 to 65535"},
      {"https://ghe.example.com:65536", "want a port from 1 to 65535"},
      {"https://ghe.example.com:x", "invalid port"},
      {"https://", "want a host"},
      {"https://api.github.com", "want the web site's host, github.com"},
      {"https://ghe.com", "one label before ghe.com"},
      {"https://a.b.ghe.com", "one label before ghe.com"},
      {"https://api.ghe.com", "one label before ghe.com"},
      {"", "want an https:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto hosts = github::parseGitHubUrl(c.url);
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().type(), "GitHubUrlError");
    EXPECT_NE(hosts.error().text().find(c.reason), std::string::npos) << hosts.error().text();
  }
}

TEST(GitHubHosts, OnlyUrlsUnderTheApiRootAreOnTheApi) {
  const struct {
    std::string_view api, url;
    bool on;
  } cases[] = {
      {"https://api.github.com/", "https://api.github.com/orgs/o/repos?page=2", true},
      {"https://api.github.com/", "https://API.github.com:443/user", true},
      {"https://api.github.com/", "https://api.github.com:444/user", false},
      {"https://api.github.com/", "http://api.github.com/user", false},
      {"https://api.github.com/", "https://codeload.github.com/o/r", false},
      {"https://api.github.com/", "https://api.github.com.evil/user", false},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3/orgs/o/repos", true},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/codeload/o/r/legacy.zip/main", false},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v30/user", false},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3", false},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3/../../codeload/x", false},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3/%2e%2e/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto api = net::Url::parse(c.api);
    const auto url = net::Url::parse(c.url);
    ASSERT_TRUE(api && url);
    EXPECT_EQ(github::onApi(*api, *url), c.on);
  }
}

}  // namespace
