#include "github/listings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/scripted_transport.h"

namespace {

using testing_support::reply;
using testing_support::Scripted;
using testing_support::ScriptedTransport;

constexpr std::string_view kToken = "ghp_listing";

std::string repo(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"name":"{0}","full_name":"o/{0}","html_url":"https://github.com/o/{0}"{1}}})", name, extra);
}

std::string page(std::initializer_list<std::string> repos) {
  std::string body = "[";
  for (const auto& r : repos) body += (body.size() > 1 ? "," : "") + r;
  return body + "]";
}

Scripted pageReply(std::string body, std::string_view next = "") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!next.empty())
    headers.emplace_back("Link",
                         fmt::format(R"(<{}>; rel="next", <https://api.github.com/x?page=9>; rel="last")", next));
  return reply(200, std::move(headers), std::move(body));
}

std::vector<std::string> names(const github::Listing& listing) {
  std::vector<std::string> out;
  for (const auto& r : listing.repositories) out.push_back(r.name);
  return out;
}

class Listings : public ::testing::Test {
 protected:
  ScriptedTransport transport_;
  github::GitHubClient client_{std::string(kToken), transport_};
};

TEST_F(Listings, FollowsNextLinksToTheEndWithTheTokenOnEveryPage) {
  transport_.push(pageReply(page({repo("a", R"(,"fork":true,"pushed_at":"2026-12-01T10:00:00Z")"), repo("b")}),
                            "https://api.github.com/organizations/7/repos?type=all&per_page=100&page=2"));
  transport_.push(pageReply(page({repo("c", R"(,"archived":true,"disabled":true,"pushed_at":null)")}),
                            "/organizations/7/repos?type=all&per_page=100&page=3"));
  transport_.push(pageReply(page({repo("d")})));
  const github::Listing listing = github::listOrganization(client_, "o");
  ASSERT_FALSE(listing.error) << listing.error->text();
  EXPECT_FALSE(listing.cut);
  EXPECT_EQ(listing.pages, 3u);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"a", "b", "c", "d"}));
  const auto& a = listing.repositories[0];
  EXPECT_EQ(a.full_name, "o/a");
  EXPECT_EQ(a.html_url, "https://github.com/o/a");
  EXPECT_TRUE(a.fork);
  EXPECT_EQ(a.pushed_at, "2026-12-01T10:00:00Z");
  const auto& c = listing.repositories[2];
  EXPECT_TRUE(c.archived && c.disabled && !c.fork);
  EXPECT_EQ(c.pushed_at, "");

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://api.github.com/orgs/o/repos?type=all&per_page=100");
  EXPECT_EQ(sent[1].url, "https://api.github.com/organizations/7/repos?type=all&per_page=100&page=2");
  EXPECT_EQ(sent[2].url, "https://api.github.com/organizations/7/repos?type=all&per_page=100&page=3");
  for (const auto& s : sent) {
    EXPECT_EQ(s.headers.get("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(s.headers.get("Accept"), github::kAccept);
  }
}

TEST_F(Listings, EachListingAsksItsOwnPath) {
  for (int i = 0; i < 2; ++i) transport_.push(pageReply("[]"));
  EXPECT_FALSE(github::listUser(client_, "u").error);
  EXPECT_FALSE(github::listOwn(client_).error);
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://api.github.com/users/u/repos?type=owner&per_page=100");
  EXPECT_EQ(sent[1].url, "https://api.github.com/user/repos?affiliation=owner&per_page=100");
}

TEST_F(Listings, TheInstallationListingPagesThroughObjectsAndRefusesABareList) {
  const auto object = [](std::initializer_list<std::string> repos) {
    return fmt::format(R"({{"total_count":3,"repositories":{}}})", page(repos));
  };
  transport_.push(pageReply(object({repo("a"), repo("b")}), "https://api.github.com/installation/repositories?page=2"));
  transport_.push(pageReply(object({repo("c")})));
  const auto listing = github::listInstallation(client_);
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(transport_.sent().size(), 2u);
  EXPECT_EQ(transport_.sent()[0].url, "https://api.github.com/installation/repositories?per_page=100");
  EXPECT_EQ(transport_.sent()[1].url, "https://api.github.com/installation/repositories?page=2");

  transport_.push(pageReply(page({repo("a")})));
  const auto bare = github::listInstallation(client_);
  ASSERT_TRUE(bare.error);
  EXPECT_NE(bare.error->text().find("not a JSON object"), std::string::npos) << bare.error->text();
  EXPECT_TRUE(bare.repositories.empty());
}

TEST(ListingsOnEnterprise, PathsAreUnderTheApiRootAndTheTokenStaysThere) {
  const auto hosts = github::parseGitHubUrl("https://ghe.example.com");
  ASSERT_TRUE(hosts);
  ScriptedTransport transport;
  github::GitHubClient client(std::string(kToken), transport, *hosts);
  transport.push(reply(200, {}, R"({"type":"Organization"})"));
  transport.push(pageReply(page({repo("a")}), "https://ghe.example.com/api/v3/organizations/1/repos?page=2"));
  transport.push(pageReply(page({repo("b")}), "https://ghe.example.com/codeload/organizations/1/repos?page=3"));
  const auto kind = github::getAccountKind(client, "o");
  ASSERT_TRUE(kind) << kind.error().text();
  EXPECT_EQ(*kind, github::AccountKind::Organization);
  const github::Listing listing = github::listOrganization(client, "o");
  EXPECT_EQ(names(listing), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(listing.error);
  EXPECT_NE(listing.error->text().find("page 3 (https://ghe.example.com/codeload/"), std::string::npos);
  EXPECT_NE(listing.error->text().find("the next page is not on the API"), std::string::npos);
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://ghe.example.com/api/v3/users/o");
  EXPECT_EQ(sent[1].url, "https://ghe.example.com/api/v3/orgs/o/repos?type=all&per_page=100");
  for (const auto& s : sent) EXPECT_EQ(s.headers.get("Authorization"), "Bearer " + std::string(kToken));
}

TEST_F(Listings, AFailingPageEndsTheListingAndKeepsTheEarlierPages) {
  const std::string next = "https://api.github.com/organizations/7/repos?page=2";
  const struct {
    std::string name;
    std::vector<Scripted> second;  // what answers the second page
    std::string next_of_first;
    std::string want;
    int failed_page = 2;
  } cases[] = {
      {"status", {reply(404, {}, R"({"message":"Not Found"})")}, next, "unexpected status code: 404 Not Found"},
      {"not json", {pageReply("<html>oops</html>")}, next, "not a JSON list"},
      {"an object", {pageReply(R"({"message":"x"})")}, next, "not a JSON list"},
      {"no name", {pageReply(R"([{"full_name":"o/x","html_url":"h"}])")}, next, "without a name"},
      {"bad flag", {pageReply(page({repo("x", R"(,"fork":"yes")")}))}, next, "is not a boolean"},
      {"other host", {}, "https://evil.example/organizations/7/repos?page=2", "the next page is not on the API"},
      {"plain http", {}, "http://api.github.com/organizations/7/repos?page=2", "the next page is not on the API"},
      {"loop",
       {pageReply("[]", "https://api.github.com/orgs/o/repos?type=all&per_page=100")},
       next,
       "the pages loop",
       3},
      {"too long", {pageReply(page({repo(std::string(200, 'x'))}))}, next, "answer body longer than 100 bytes"},
      {"transport",
       {testing_support::failed(testing_support::transportFailure("connection reset"))},
       next,
       "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport;
    github::GitHubClient client(std::string(kToken), transport);
    transport.push(pageReply(page({repo("a")}), c.next_of_first));
    for (const auto& s : c.second) transport.push(s);
    github::ListBounds bounds;
    bounds.page_bytes = 100;
    const github::Listing listing = github::listOrganization(client, "o", bounds);
    EXPECT_EQ(names(listing), std::vector<std::string>{"a"});
    ASSERT_TRUE(listing.error);
    EXPECT_EQ(listing.error->type(), "GitHubError");
    EXPECT_NE(listing.error->text().find(fmt::format("page {} (", c.failed_page)), std::string::npos)
        << listing.error->text();
    EXPECT_NE(listing.error->text().find(c.want), std::string::npos) << listing.error->text();
  }
}

TEST_F(Listings, BoundsCutTheListing) {
  const std::string next = "https://api.github.com/x?page=";
  const struct {
    std::size_t repositories, pages;
    std::vector<std::string> want;
    std::string cut;
  } cases[] = {
      {3, 10, {"a0", "b0", "a1"}, "3 repositories"},
      {4, 10, {"a0", "b0", "a1", "b1"}, "4 repositories"},  // full, and more pages to come
      {100, 2, {"a0", "b0", "a1", "b1"}, "2 pages"},
      {6, 3, {"a0", "b0", "a1", "b1", "a2", "b2"}, ""},  // exactly full, no next page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    ScriptedTransport transport;
    github::GitHubClient client(std::string(kToken), transport);
    for (int i = 0; i < 3; ++i)
      transport.push(pageReply(page({repo(fmt::format("a{}", i)), repo(fmt::format("b{}", i))}),
                               i < 2 ? next + std::to_string(i + 2) : ""));
    const github::Listing listing = github::listOrganization(client, "o", {c.repositories, c.pages, 1 << 20});
    EXPECT_FALSE(listing.error);
    EXPECT_EQ(names(listing), c.want);
    EXPECT_EQ(listing.cut.value_or(""), c.cut);
  }
}

TEST(ListingsLink, FindsTheNextRelation) {
  const struct {
    std::vector<std::string> values;
    std::optional<std::string> want;
  } cases[] = {
      {{R"(<https://a/2>; rel="next", <https://a/9>; rel="last")"}, "https://a/2"},
      {{R"(<https://a/1>; rel="prev", <https://a/3>; rel="next")"}, "https://a/3"},
      {{R"(<https://a/1>;rel=first,<https://a/3>;rel=NEXT)"}, "https://a/3"},
      {{R"(<https://a/3>; title="a, b; c"; rel="prev next")"}, "https://a/3"},
      {{R"(<https://a/1>; rel="first")", R"(<https://a/4>; rel="next")"}, "https://a/4"},
      {{R"(<https://a/1>; rel="nextpage")"}, std::nullopt},
      {{R"(<https://a/1>; rel="prev")"}, std::nullopt},
      {{"garbage"}, std::nullopt},
      {{R"(<https://a/1; rel="next")"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "" : c.values[0]);
    EXPECT_EQ(github::nextLink(c.values), c.want);
  }
}

TEST_F(Listings, AccountKindAndOwnLogin) {
  const struct {
    Scripted answer;
    std::optional<github::AccountKind> want;
    std::string error;
  } cases[] = {
      {reply(200, {}, R"({"login":"o","type":"Organization"})"), github::AccountKind::Organization, ""},
      {reply(200, {}, R"({"login":"u","type":"User"})"), github::AccountKind::User, ""},
      {reply(200, {}, R"({"login":"b","type":"Bot"})"), std::nullopt, "neither an organisation nor a user"},
      {reply(200, {}, "[]"), std::nullopt, "not a JSON object"},
      {reply(404, {}, "{}"), std::nullopt, "unexpected status code: 404 Not Found"},
      {reply(200, {}, std::string(github::kMaxAccountAnswer + 1, ' ')), std::nullopt, "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedTransport transport;
    github::GitHubClient client(std::string(kToken), transport);
    transport.push(c.answer);
    const auto kind = github::getAccountKind(client, "n");
    EXPECT_EQ(transport.sent().at(0).url, "https://api.github.com/users/n");
    if (c.want) {
      ASSERT_TRUE(kind) << kind.error().text();
      EXPECT_EQ(*kind, *c.want);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_NE(kind.error().text().find(c.error), std::string::npos) << kind.error().text();
    }
  }
  transport_.push(reply(200, {}, R"({"login":"me","type":"User"})"));
  transport_.push(reply(200, {}, R"({"type":"User"})"));
  const auto login = github::getOwnLogin(client_);
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(*login, "me");
  EXPECT_FALSE(github::getOwnLogin(client_));
  EXPECT_EQ(transport_.sent().at(0).url, "https://api.github.com/user");
}

TEST(ListingsDecoders, TheInstallationFormHoldsItsListUnderAKey) {
  std::vector<github::ListedRepository> into;
  ASSERT_TRUE(github::decodeRepositoryMember(fmt::format(R"({{"total_count":1,"repositories":{}}})", page({repo("a")})),
                                             "repositories", into));
  ASSERT_EQ(into.size(), 1u);
  EXPECT_EQ(into[0].full_name, "o/a");
  EXPECT_FALSE(github::decodeRepositoryMember("[]", "repositories", into));
  EXPECT_FALSE(github::decodeRepositoryMember(R"({"repositories":{}})", "repositories", into));
}

}  // namespace
