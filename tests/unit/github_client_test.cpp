#include <gtest/gtest.h>

#include "github/client.h"
#include "support/scripted_transport.h"

namespace {

using testing_support::Scripted;
using testing_support::ScriptedTransport;

using testing_support::reply;

constexpr std::string_view kToken = "ghp_s3cr3tT0ken";
constexpr std::string_view kArchive = "https://codeload.github.com/a/b/legacy.zip/refs/heads/main?token=SHORT";

class GitHubLookup : public ::testing::Test {
 protected:
  github::ArchiveLookup lookup(std::string_view owner = "a", std::string_view name = "b") {
    return client_.getArchiveLink(owner, name, "zipball");
  }

  static void expectApiHeaders(const testing_support::Sent& sent, std::string_view token = kToken) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.headers.get("Accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(sent.headers.get("User-Agent"), github::kUserAgent);
    EXPECT_EQ(sent.headers.values("Authorization"), std::vector<std::string>{"Bearer " + std::string(token)});
  }

  ScriptedTransport transport_;
  github::GitHubClient client_{std::string(kToken), transport_};
};

TEST_F(GitHubLookup, FoundGivesTheLocationUnchanged) {
  transport_.push(reply(302, {{"Location", std::string(kArchive)}, {"Location", "https://second/"}}, "redirect body"));
  const auto got = lookup();
  ASSERT_TRUE(got.link) << got.link.error().text();
  EXPECT_EQ(got.link->toString(), kArchive);
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->status, 302);
  EXPECT_EQ(got.response->body, "");  // closed unread
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://api.github.com/repos/a/b/zipball");
  expectApiHeaders(sent[0]);
}

TEST_F(GitHubLookup, FollowsOneMoveResolvedAgainstTheApiBase) {
  // Relative to the answered URL this would be /repos/a/b/repositories/...
  transport_.push(reply(301, {{"Location", "repositories/42/zipball"}}, ""));
  transport_.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  const auto got = lookup();
  ASSERT_TRUE(got.link) << got.link.error().text();
  EXPECT_EQ(got.link->toString(), kArchive);
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://api.github.com/repositories/42/zipball");
  expectApiHeaders(sent[0]);
  expectApiHeaders(sent[1]);
}

TEST_F(GitHubLookup, MoveWithoutLocationGoesToTheApiBase) {
  transport_.push(reply(301, {}, ""));
  transport_.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  ASSERT_TRUE(lookup().link);
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://api.github.com/");
}

TEST_F(GitHubLookup, TokenGoesOnlyToTheApiOrigin) {
  constexpr struct {
    std::string_view location;
    bool authorized;
  } kCases[] = {
      {"https://api.github.com:443/repositories/42/zipball", true},
      {"https://API.github.com/repositories/42/zipball", true},
      {"https://evil.example/steal", false},
      {"http://api.github.com/repositories/42/zipball", false},
      {"https://api.github.com:8443/repositories/42/zipball", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    ScriptedTransport transport;
    github::GitHubClient client{std::string(kToken), transport};
    transport.push(reply(301, {{"Location", std::string(c.location)}}, ""));
    transport.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
    ASSERT_TRUE(client.getArchiveLink("a", "b", "zipball").link);
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].url, c.location);
    EXPECT_EQ(sent[1].headers.has("Authorization"), c.authorized);
    EXPECT_EQ(sent[1].headers.get("Accept"), "application/vnd.github.v3+json");
  }
}

TEST_F(GitHubLookup, AnyOtherFinalStatusFails) {
  const struct {
    std::vector<int> statuses;  // the answers in order; the last one is final
    std::string_view want;
  } kCases[] = {
      {{200}, "unexpected status code: 200 OK"},
      {{307}, "unexpected status code: 307 Temporary Redirect"},
      {{404}, "unexpected status code: 404 Not Found"},
      {{301, 301}, "unexpected status code: 301 Moved Permanently"},
      {{301, 404}, "unexpected status code: 404 Not Found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    ScriptedTransport transport;
    github::GitHubClient client{std::string(kToken), transport};
    for (const int status : c.statuses)
      transport.push(reply(status, {{"Location", "https://api.github.com/elsewhere"}}, "error page"));
    const auto got = client.getArchiveLink("a", "b", "zipball");
    ASSERT_FALSE(got.link);
    EXPECT_EQ(got.link.error().text(), c.want);
    EXPECT_EQ(got.link.error().text().find(kToken), std::string::npos);
    ASSERT_NE(net::unexpectedStatus(got.link.error()), nullptr);
    EXPECT_EQ(net::unexpectedStatus(got.link.error())->status, c.statuses.back());
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, c.statuses.back());
    EXPECT_EQ(got.response->body, "");
    EXPECT_EQ(transport.sent().size(), c.statuses.size());
  }
}

TEST_F(GitHubLookup, FoundWithoutLocationIsAnEmptyLink) {
  transport_.push(reply(302, {}, ""));
  const auto got = lookup();
  ASSERT_TRUE(got.link) << got.link.error().text();
  EXPECT_EQ(got.link->toString(), "");
}

TEST_F(GitHubLookup, UnreadableLocationFailsWithTheResponse) {
  constexpr struct {
    std::string_view location, want;
  } kCases[] = {
      {"https://codeload.github.com/%zz", R"(parse "https://codeload.github.com/%zz": invalid URL escape "%zz")"},
      {"https://codeload.github.com/%zz?token=SHORT",
       R"(parse "https://codeload.github.com/%zz?token=REDACTED": invalid URL escape "%zz")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    ScriptedTransport transport;
    github::GitHubClient client{std::string(kToken), transport};
    transport.push(reply(302, {{"Location", std::string(c.location)}}, ""));
    const auto got = client.getArchiveLink("a", "b", "zipball");
    ASSERT_FALSE(got.link);
    EXPECT_EQ(got.link.error().text(), c.want);
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, 302);
  }
}

TEST_F(GitHubLookup, TransportFailureComesBackUnchanged) {
  transport_.push(testing_support::failed(testing_support::transportFailure("connection reset by peer")));
  const auto got = lookup();
  ASSERT_FALSE(got.link);
  EXPECT_EQ(got.link.error().text(), "connection reset by peer");
  ASSERT_NE(net::transportFault(got.link.error()), nullptr);
  EXPECT_FALSE(got.response);
}

TEST_F(GitHubLookup, EmptyPiecesStayInThePath) {
  transport_.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  transport_.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  ASSERT_TRUE(lookup("", "").link);
  ASSERT_TRUE(lookup("a", "").link);
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://api.github.com/repos///zipball");
  EXPECT_EQ(sent[1].url, "https://api.github.com/repos/a//zipball");
}

TEST(GitHubToken, EmptyTokenStillSendsBearer) {
  ScriptedTransport transport;
  github::GitHubClient client{"", transport};
  transport.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  ASSERT_TRUE(client.getArchiveLink("a", "b", "zipball").link);
  EXPECT_EQ(transport.sent().at(0).headers.values("Authorization"), std::vector<std::string>{"Bearer "});
}

TEST(GitHubToken, ReplacesOrRemovesTheCallersAuthorization) {
  ScriptedTransport inner;
  const auto base = net::Url::parse(github::kApiBase);
  ASSERT_TRUE(base);
  github::TokenTransport transport{"tok", *base, inner};
  for (const auto& [url, want] :
       {std::pair{"https://api.github.com/x", "Bearer tok"}, std::pair{"https://other/x", ""}}) {
    SCOPED_TRACE(url);
    net::Request request;
    request.url = *net::Url::parse(url);
    request.headers.add("Authorization", "Basic old");
    request.headers.add("authorization", "Basic older");
    inner.push(reply(200));
    ASSERT_TRUE(transport.send(request, nullptr));
    EXPECT_EQ(request.headers.values("Authorization").size(), 2u);  // the caller's request is untouched
    const auto sent = inner.sent().back();
    EXPECT_EQ(sent.headers.get("Authorization"), want);
    EXPECT_EQ(sent.headers.values("Authorization").size(), std::string_view(want).empty() ? 0u : 1u);
  }
}

}  // namespace
