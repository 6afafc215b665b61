#include <gtest/gtest.h>

#include "mirror/repository/locator.h"

namespace mirror {
namespace {

constexpr struct {
  std::string_view url, owner, name;
} kSplit[] = {
    {"https://github.com/a/b", "a", "b"},
    {"https://github.com/a/b/tree/x", "a", "b"},
    {"https://github.com/a/b/c/d/e", "a", "b"},
    {"https://github.com/a/b.git", "a", "b.git"},
    {"https://github.com/a/", "a", ""},
    {"https://github.com/a", "", ""},
    {"https://github.com/", "", ""},
    {"https://github.com", "", ""},
    {"https://github.com//a/b", "", "a"},
    {"https://github.com/a/b?tab=readme#top", "a", "b"},
    {"https://github.com/a%2Fb/c", "a", "b"},
    {"https://github.com:443/a/b", "", ""},
    {"https://github.com:/a/b", "", ""},
    {"https://GitHub.com/a/b", "", ""},
    {"https://www.github.com/a/b", "", ""},
    {"https://gitlab.com/a/b", "", ""},
    {"https://user:secret@github.com/a/b", "a", "b"},
    {"http://github.com/a/b", "a", "b"},
    {"git+ssh://github.com/a/b", "a", "b"},
    {"//github.com/a/b", "a", "b"},
    {"github.com/a/b", "", ""},
    {"", "", ""},
};

TEST(LocatorUrlParse, SplitsOwnerAndName) {
  for (const auto& c : kSplit) {
    SCOPED_TRACE(c.url);
    const auto got = urlParse(c.url);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->owner, c.owner);
    EXPECT_EQ(got->name, c.name);
  }
}

TEST(LocatorUrlParse, ANamedHostIsTheOnlyOneTaken) {
  const auto server = github::parseGitHubUrl("https://ghe.example.com");
  const auto dot_com = github::parseGitHubUrl("https://github.com");
  ASSERT_TRUE(server && dot_com);
  const struct {
    const github::Hosts& hosts;
    std::string_view url, owner, name, refusal;
  } cases[] = {
      {*server, "https://ghe.example.com/a/b", "a", "b", ""},
      {*server, "https://GHE.example.com/a/b/tree/x", "a", "b", ""},
      {*server, "https://github.com/a/b", "", "",
       R"(refused repository URL "https://github.com/a/b": not on ghe.example.com)"},
      {*server, "https://ghe.example.com:8443/a/b", "", "", "not on ghe.example.com"},
      {*dot_com, "https://GitHub.com/a/b", "a", "b", ""},
      {*dot_com, "https://gitlab.com/a/b", "", "",
       R"(refused repository URL "https://gitlab.com/a/b": not on github.com)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = urlParse(c.url, c.hosts);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().type(), "LocatorError");
      EXPECT_NE(got.error().text().find(c.refusal), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->owner, c.owner);
    EXPECT_EQ(got->name, c.name);
  }
}

TEST(LocatorUrlParse, PassesOnTheParseError) {
  const auto got = urlParse("https://github.com/a/b%zz");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().type(), "UrlError");
  EXPECT_EQ(got.error().text(), R"(parse "https://github.com/a/b%zz": invalid URL escape "%zz")");
  const auto with_token = urlParse("https://ghp_s3cr3t@github.com/a/b%zz");
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error().text(), R"(parse "https://REDACTED@github.com/a/b%zz": invalid URL escape "%zz")");
}

// Each URL parses; its owner or name must not reach a request or scratch path.
constexpr struct {
  std::string_view url, want;  // want empty: accepted
} kCheck[] = {
    {"https://github.com/a/b", ""},
    {"https://github.com/a/", ""},
    {"https://github.com//b", ""},
    {"https://gitlab.com/a/b", ""},  // empty owner and name: the lookup goes to /repos///zipball
    {"https://github.com/a/b.git", ""},
    {"https://github.com/../b", R"(refused repository URL "https://github.com/../b": owner ".." is a dot segment)"},
    {"https://github.com/a/.", R"(refused repository URL "https://github.com/a/.": name "." is a dot segment)"},
    {"https://github.com/a/%2E%2E",
     R"(refused repository URL "https://github.com/a/%2E%2E": name ".." is a dot segment)"},
    {"https://github.com/a/b%3Fx", R"(refused repository URL "https://github.com/a/b%3Fx": name "b?x" holds "?")"},
    {"https://github.com/a/b%23x", R"(refused repository URL "https://github.com/a/b%23x": name "b#x" holds "#")"},
    {"https://github.com/a%25/b", R"(refused repository URL "https://github.com/a%25/b": owner "a%" holds "%")"},
    {"https://github.com/a/b%20c", R"(refused repository URL "https://github.com/a/b%20c": name "b c" holds a blank)"},
    {"https://github.com/a/b%00",
     R"(refused repository URL "https://github.com/a/b%00": name "b\x00" holds a NUL character)"},
    {"https://github.com/a/b%0A",
     R"(refused repository URL "https://github.com/a/b%0A": name "b\n" holds a control character)"},
    {"https://github.com/a/b%7F",
     R"(refused repository URL "https://github.com/a/b%7F": name "b\x7f" holds a control character)"},
    {"https://u:secret@github.com/../b?token=T",
     R"(refused repository URL "https://u:xxxxx@github.com/../b?token=REDACTED": owner ".." is a dot segment)"},
    {"https://ghp_s3cr3t@github.com/../b",
     R"(refused repository URL "https://REDACTED@github.com/../b": owner ".." is a dot segment)"},
};

TEST(LocatorCheck, RefusesPiecesThatMoveAPath) {
  for (const auto& c : kCheck) {
    SCOPED_TRACE(c.url);
    const auto locator = urlParse(c.url);
    ASSERT_TRUE(locator) << locator.error().text();
    const auto checked = checkLocator(*locator, c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().type(), "LocatorError");
    EXPECT_EQ(checked.error().text(), c.want);
  }
}

TEST(LocatorCheck, RefusesASlashInAName) {
  const auto checked = checkLocator({"a", "b/c"}, "https://github.com/a/b");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), R"(refused repository URL "https://github.com/a/b": name "b/c" holds "/")");
}

}  // namespace
}  // namespace mirror
