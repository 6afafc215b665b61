#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "github/client.h"
#include "support/error_is.h"
#include "support/scripted_transport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;
using testing_support::Scripted;
using testing_support::ScriptedTransport;

using testing_support::reply;

// Also serves as the search text in AnyOtherFinalStatusFails, which shows that the token does not
// turn up in error messages.
constexpr std::string_view kToken = "ghp_s3cr3tT0ken";
// Has a query string, so comparing the returned link with it also shows that a successful link
// keeps its query unredacted.
constexpr std::string_view kArchive = "https://codeload.github.com/a/b/legacy.zip/refs/heads/main?token=SHORT";

// GoogleTest builds a new fixture object for each test, so transport_ starts without replies or
// requests left from another test.
class GitHubLookup : public ::testing::Test {
 protected:
  // The result holds a link, which may be an error, and a response, which may be absent. Tests
  // check them separately because a failed link can still come with a response.
  github::ArchiveLookup lookup(std::string_view owner = "a", std::string_view name = "b") {
    return client_.getArchiveLink(owner, name, "zipball");
  }

  // Authorization is compared through values(), so a duplicate header fails the check just as a
  // wrong token does.
  static void expectApiHeaders(const testing_support::Sent& sent, std::string_view token = kToken) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.headers.get("Accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(sent.headers.get("User-Agent"), github::kUserAgent);
    EXPECT_EQ(sent.headers.values("Authorization"), std::vector<std::string>{"Bearer " + std::string(token)});
  }

  // Must stay declared before client_: members are built in declaration order, and client_ takes
  // transport_ in its initializer.
  ScriptedTransport transport_;
  github::GitHubClient client_{std::string(kToken), transport_};
};

TEST_F(GitHubLookup, FoundGivesTheLocationUnchanged) {
  // Two Location values show that the first one is used, and the non-empty body gives the
  // empty-body check below something to prove.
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

// The 301 leads to a second request, and the 302 that answers it supplies the link. Both requests
// must carry the same token and headers.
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

// A missing Location acts like an empty relative one: resolved against the base it gives the base
// itself, so the second request goes to the root instead of the lookup failing.
TEST_F(GitHubLookup, MoveWithoutLocationGoesToTheApiBase) {
  transport_.push(reply(301, {}, ""));
  transport_.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  ASSERT_TRUE(lookup().link);
  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://api.github.com/");
}

// Origin means scheme, host and port. An explicit 443 equals the https default and host case does
// not matter, so the first two rows keep the token. Another host, plain http or port 8443 loses
// it, though the request is still sent.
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
    // A transport for each row keeps queued replies and recorded requests from mixing between
    // rows; the fixture's own pair stays idle.
    ScriptedTransport transport;
    github::GitHubClient client{std::string(kToken), transport};
    transport.push(reply(301, {{"Location", std::string(c.location)}}, ""));
    transport.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
    ASSERT_TRUE(client.getArchiveLink("a", "b", "zipball").link);
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The URL goes out as written, with :443 and the upper-case host kept, so the origin
    // comparison cannot be a plain text match.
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
    EXPECT_THAT(got.link.error().text(), Not(HasSubstr(kToken)));
    ASSERT_NE(net::unexpectedStatus(got.link.error()), nullptr);
    EXPECT_EQ(net::unexpectedStatus(got.link.error())->status, c.statuses.back());
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, c.statuses.back());
    EXPECT_EQ(got.response->body, "");
    EXPECT_EQ(transport.sent().size(), c.statuses.size());
  }
}

// Unlike a parse failure, a 302 without a Location counts as success. Callers that test only for
// an error will therefore see a link that prints as an empty string.
TEST_F(GitHubLookup, FoundWithoutLocationIsAnEmptyLink) {
  transport_.push(reply(302, {}, ""));
  const auto got = lookup();
  ASSERT_TRUE(got.link) << got.link.error().text();
  EXPECT_EQ(got.link->toString(), "");
}

// The escape %zz is not valid hex, so the link fails to parse while the 302 response is still
// returned. In the second row the error text turns token=SHORT into token=REDACTED but still names
// the bad escape.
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

// With no HTTP answer there is no response to return, in contrast to a bad status or an unreadable
// Location. The transport's error text arrives without a prefix.
TEST_F(GitHubLookup, TransportFailureComesBackUnchanged) {
  transport_.push(testing_support::failed(testing_support::transportFailure("connection reset by peer")));
  const auto got = lookup();
  ASSERT_FALSE(got.link);
  EXPECT_EQ(got.link.error().text(), "connection reset by peer");
  ASSERT_NE(net::transportFault(got.link.error()), nullptr);
  EXPECT_FALSE(got.response);
}

// An empty owner or name is neither rejected nor collapsed; its slashes remain, so two empty
// pieces give repos///zipball.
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

// Forty lower-case hex digits. The sha-256 row below appends 24 more to reach 64, which is also
// accepted, while a single trailing line feed makes the answer an error.
constexpr std::string_view kHead = "0123456789abcdef0123456789abcdef01234567";

TEST(GitHubHeadCommit, AnswersByStatus) {
  using State = github::HeadCommit::State;
  const struct {
    std::string_view name;
    std::vector<testing_support::Scripted> answers;
    std::string_view sent_etag;
    std::optional<State> state;  // nullopt: an error whose text holds `want`
    std::string_view want;       // Found: the commit; an error: a fragment
    std::string_view want_etag;
    std::string_view error_type = {};
  } kCases[] = {
      {"found", {reply(200, {{"ETag", R"("e1")"}}, std::string(kHead))}, "", State::Found, kHead, R"("e1")"},
      {"found again",
       {reply(200, {{"ETag", R"(W/"e2")"}}, std::string(kHead))},
       R"("e1")",
       State::Found,
       kHead,
       R"(W/"e2")"},
      {"sha-256 id",
       {reply(200, {}, std::string(kHead) + "012345678901234567890123")},
       "",
       State::Found,
       "0123456789abcdef0123456789abcdef01234567012345678901234567890123",
       ""},
      {"unusable etag dropped",
       {reply(200, {{"ETag", std::string(300, 'x')}}, std::string(kHead))},
       "",
       State::Found,
       kHead,
       ""},
      {"moved",
       {reply(301, {{"Location", "repositories/42/commits/HEAD"}}), reply(200, {}, std::string(kHead))},
       "",
       State::Found,
       kHead,
       ""},
      {"not modified", {reply(304, {{"ETag", R"("e1")"}})}, R"("e1")", State::NotModified, "", ""},
      {"empty repository", {reply(409, {}, R"({"message":"Git Repository is empty."})")}, "", State::Empty, "", ""},
      {"304 without an etag sent",
       {reply(304)},
       "",
       std::nullopt,
       "unexpected status code: 304 Not Modified",
       "",
       "StatusError"},
      {"missing",
       {reply(404, {}, "{}")},
       R"("e1")",
       std::nullopt,
       "unexpected status code: 404 Not Found",
       "",
       "StatusError"},
      {"rate limited",
       {reply(403, {}, "{}")},
       "",
       std::nullopt,
       "unexpected status code: 403 Forbidden",
       "",
       "StatusError"},
      {"not an id",
       {reply(200, {}, R"({"sha":"x"})")},
       "",
       std::nullopt,
       "GetHeadCommit: the answer is not",
       "",
       "GitHubError"},
      {"upper case",
       {reply(200, {}, "0123456789ABCDEF0123456789ABCDEF01234567")},
       "",
       std::nullopt,
       "not a commit id",
       "",
       "GitHubError"},
      {"trailing line feed",
       {reply(200, {}, std::string(kHead) + "\n")},
       "",
       std::nullopt,
       "not a commit id",
       "",
       "GitHubError"},
      {"too long",
       {reply(200, {}, std::string(kHead) + std::string(2000, 'a'))},
       "",
       std::nullopt,
       "not a commit id",
       "",
       "GitHubError"},
      {"transport",
       {testing_support::failed(testing_support::transportFailure("connection reset by peer"))},
       "",
       std::nullopt,
       "connection reset by peer",
       "",
       "TransportError"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport;
    github::GitHubClient client{std::string(kToken), transport};
    for (const auto& answer : c.answers) transport.push(answer);
    const auto got = client.getHeadCommit("a", "b", c.sent_etag);
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), c.answers.size());
    EXPECT_EQ(sent[0].url, "https://api.github.com/repos/a/b/commits/HEAD");
    for (const auto& request : sent) {
      EXPECT_EQ(request.headers.values("Accept"), std::vector<std::string>{"application/vnd.github.sha"});
      EXPECT_EQ(request.headers.get("User-Agent"), github::kUserAgent);
      EXPECT_EQ(request.headers.get("Authorization"), "Bearer " + std::string(kToken));
      EXPECT_EQ(request.headers.has("If-None-Match"), !c.sent_etag.empty());
      EXPECT_EQ(request.headers.get("If-None-Match"), c.sent_etag);
    }
    if (!c.state) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got, ErrorIs(c.error_type, c.want));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->state, *c.state);
    EXPECT_EQ(got->commit, c.want);
    EXPECT_EQ(got->etag, c.want_etag);
  }
}

TEST(GitHubHeadCommit, WhatCountsAsAnIdAndAnETag) {
  EXPECT_TRUE(github::isCommitId(kHead));
  EXPECT_FALSE(github::isCommitId(kHead.substr(0, 7)));
  EXPECT_FALSE(github::isCommitId(std::string(kHead.substr(1)) + "g"));
  for (const std::string_view good : {R"(W/"0a1b")", R"("0a1b")", R"("")", R"("!#~")"})
    EXPECT_TRUE(github::isUsableETag(good)) << good;
  // "*" matches any current answer: a marker holding it would make every
  // head look unchanged. Anything not of the entity-tag form goes with it.
  for (const std::string_view bad :
       {std::string_view(""), std::string_view("*"), std::string_view("W/*"), std::string_view("e1"),
        std::string_view("W/e1"), std::string_view(R"("a"b")"), std::string_view(R"("a)"), std::string_view("\""),
        std::string_view(R"("a" )"), std::string_view(R"(w/"a")"), std::string_view(R"("a b")"),
        std::string_view("\"a\"\r\nX-Evil: 1"), std::string_view("\"a\"\n"), std::string_view("\"caf\xc3\xa9\"")})
    EXPECT_FALSE(github::isUsableETag(bad)) << bad;
  EXPECT_FALSE(github::isUsableETag(std::string(github::kMaxETag + 1, 'a')));
}

// An answer that never ends is read only as far as an id could reach, then
// the query fails as for any answer that is not an id.
TEST(GitHubHeadCommit, StopsReadingAnAnswerThatGoesOn) {
  ScriptedTransport transport;
  github::GitHubClient client{std::string(kToken), transport};
  auto endless = reply(200, {}, std::string(64 * 1024, 'a'));
  endless.repeat = 16 * 1024;  // 1 GiB
  transport.push(endless);
  const auto got = client.getHeadCommit("a", "b", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GetHeadCommit: the answer is not a commit id");
  EXPECT_LE(transport.delivered(), 64u * 1024);
}

// An empty token does not switch the header off: Bearer and its trailing space are still sent.
TEST(GitHubToken, EmptyTokenStillSendsBearer) {
  ScriptedTransport transport;
  github::GitHubClient client{"", transport};
  transport.push(reply(302, {{"Location", std::string(kArchive)}}, ""));
  ASSERT_TRUE(client.getArchiveLink("a", "b", "zipball").link);
  EXPECT_EQ(transport.sent().at(0).headers.values("Authorization"), std::vector<std::string>{"Bearer "});
}

// On the API origin the transport puts its own token in place of the caller's values; for another
// host it removes them and adds nothing. The caller's two headers differ in case, so both must be
// matched without regard to it.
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
    // One inner transport serves both rows and its record grows, so back() picks the request of
    // the current row.
    const auto sent = inner.sent().back();
    EXPECT_EQ(sent.headers.get("Authorization"), want);
    EXPECT_EQ(sent.headers.values("Authorization").size(), std::string_view(want).empty() ? 0u : 1u);
  }
}

}  // namespace
