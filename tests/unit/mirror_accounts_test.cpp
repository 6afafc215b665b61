/*
 * Checks how expandList turns a request's URLs and account entries into one list of repositories
 * to mirror. The GitHub answers are scripted: each test pushes replies in the order in which the
 * client will ask, then compares the resulting list, the printed lines and often the URLs actually
 * requested. An account is first asked for its type, which decides the listing to fetch, and a
 * failed account is recorded without stopping the others. Tables at the end test name patterns and
 * account URLs directly.
 */
#include "mirror/run/accounts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirror/transcript.h"
#include "support/scripted_transport.h"

namespace mirror {
namespace {

using testing_support::reply;
using testing_support::Scripted;
using testing_support::ScriptedTransport;
using Strings = std::vector<std::string>;

// Builds one repository as a listing returns it. The day in pushed_at comes from the name's
// length, so "zeta" gives 4 % 9 + 1 = 5, the 5th; the result stays one digit, 1 to 9. The extra
// text goes in just before the closing brace and must start with its own comma.
std::string repo(std::string_view owner, std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"name":"{1}","full_name":"{0}/{1}","html_url":"https://github.com/{0}/{1}",)"
                     R"("pushed_at":"2026-12-0{2}T00:00:00Z"{3}}})",
                     owner, name, name.size() % 9 + 1, extra);
}

// One page of a listing. A non-empty next adds the Link header that makes the client fetch a
// further page, so another reply must be pushed for it unless a bound stops the listing first.
Scripted list(std::initializer_list<std::string> repos, std::string_view next = "") {
  std::string body = "[";
  for (const auto& r : repos) body += (body.size() > 1 ? "," : "") + r;
  std::vector<std::pair<std::string, std::string>> headers;
  if (!next.empty()) headers.emplace_back("Link", fmt::format(R"(<{}>; rel="next")", next));
  return reply(200, std::move(headers), body + "]");
}

Scripted account(std::string_view type) { return reply(200, {}, fmt::format(R"({{"type":"{}"}})", type)); }

Strings urlsOf(const ScriptedTransport& transport) {
  Strings out;
  for (const auto& sent : transport.sent()) out.push_back(sent.url);
  return out;
}

struct Expanded {
  ExpandedList list;
  std::string printed;
};

// The holder is created before the expansion, so the lines printed on the way are collected and
// can be compared as text.
Expanded expand(const UrlsListRequest& request, ScriptedTransport& transport, TokenKind token = TokenKind::Personal) {
  github::GitHubClient client("tok", transport);
  HeldLines held;
  ExpandedList list = expandList(request, client, token);
  return {std::move(list), held.take()};
}

TEST(Accounts, TheListIsTheUrlsThenEachAccountInNameOrderWithoutRepeats) {
  ScriptedTransport transport;
  transport.push(account("Organization"));
  // The first page of org, with a link to the second. The names are out of order across both
  // pages, so sorting has to happen after all pages are read.
  transport.push(list(
      {repo("org", "zeta"), repo("org", "svc-a"), repo("org", "beta", R"(,"fork":true)"), repo("org", "gamma-old")},
      "https://api.github.com/organizations/1/repos?page=2"));
  transport.push(list(
      {repo("org", "Alpha"), repo("org", "delta", R"(,"disabled":true)"), repo("org", "eps", R"(,"archived":true)")}));
  transport.push(account("User"));
  // Answers the question for the token's own login. "Me" matches the entry's "me" without regard
  // to case, so that account is listed through /user/repos, which here includes a private
  // repository.
  transport.push(reply(200, {}, R"({"login":"Me"})"));
  transport.push(list({repo("me", "private-one", R"(,"private":true)")}));
  transport.push(account("User"));
  // ORG/ZETA is org/zeta in other letters and must not be listed twice.
  transport.push(list({repo("pub", "tool"), repo("ORG", "ZETA")}));

  UrlsListRequest request;
  // URLs given by hand stay as written, even the repeated x/y. They still count as seen: org's
  // svc-a is dropped because Org/Svc-A is already here.
  request.Urls = {"https://github.com/Org/Svc-A", "https://github.com/x/y", "https://github.com/x/y"};
  // The first flag is false, so the fork beta is left out, and the pattern "*-OLD" removes
  // gamma-old whatever its case. The archived eps stays, while the disabled delta goes.
  request.accounts = {AccountEntry{"https://github.com/org", false, true, {}, {"*-OLD"}},
                      AccountEntry{"https://github.com/me/", true, true, {}, {}},
                      AccountEntry{"https://github.com/pub", true, true, {}, {}}};
  const Expanded got = expand(request, transport);
  EXPECT_EQ(got.list.urls,
            (Strings{"https://github.com/Org/Svc-A", "https://github.com/x/y", "https://github.com/x/y",
                     "https://github.com/org/Alpha", "https://github.com/org/eps", "https://github.com/org/zeta",
                     "https://github.com/me/private-one", "https://github.com/pub/tool"}));
  EXPECT_TRUE(got.list.failed.empty());
  EXPECT_EQ(got.printed, "");
  EXPECT_EQ(got.list.pushed_at.at("https://github.com/org/zeta"), "2026-12-05T00:00:00Z");
  // Push times come from account listings, so a URL that was only given by hand has none.
  EXPECT_FALSE(got.list.pushed_at.contains("https://github.com/x/y"));
  // The own login is asked once, when the first account of type User turns up. The answer is kept,
  // which is why no second /user request comes before pub's listing.
  EXPECT_EQ(
      urlsOf(transport),
      (Strings{"https://api.github.com/users/org", "https://api.github.com/orgs/org/repos?type=all&per_page=100",
               "https://api.github.com/organizations/1/repos?page=2", "https://api.github.com/users/me",
               "https://api.github.com/user", "https://api.github.com/user/repos?affiliation=owner&per_page=100",
               "https://api.github.com/users/pub", "https://api.github.com/users/pub/repos?type=owner&per_page=100"}));
}

TEST(Accounts, AnInstallationTokenNeverAsksForTheOwnLogin) {
  ScriptedTransport transport;
  transport.push(account("User"));
  transport.push(list({repo("u", "r")}));
  UrlsListRequest request;
  request.accounts = {AccountEntry{"https://github.com/u", true, true, {}, {}}};
  // With this kind of token the user is listed through the plain /users listing, with no /user
  // request in between.
  const Expanded got = expand(request, transport, TokenKind::Installation);
  EXPECT_EQ(got.list.urls, Strings{"https://github.com/u/r"});
  EXPECT_EQ(urlsOf(transport), (Strings{"https://api.github.com/users/u",
                                        "https://api.github.com/users/u/repos?type=owner&per_page=100"}));
}

TEST(Accounts, TheInstallationEntryListsWithAnAppAndFailsAsOneEntryWithout) {
  // This listing wraps its repositories in an object instead of a bare array. The fixed
  // total_count of 2 does not limit what is read: a/x, fourth in the reply below, still reaches
  // the list.
  const auto installation = [](std::initializer_list<std::string> repos) {
    std::string body = R"({"total_count":2,"repositories":[)";
    for (const auto& r : repos) body += (body.back() == '[' ? "" : ",") + r;
    return reply(200, {}, body + "]}");
  };
  UrlsListRequest request;
  request.Urls = {"https://github.com/a/z"};
  // The last field marks the entry for the installation itself, which has no account URL.
  request.accounts = {AccountEntry{"", false, true, {}, {}, true}};
  {
    ScriptedTransport transport;
    transport.push(installation({repo("b", "y"), repo("a", "Z"), repo("b", "f", R"(,"fork":true)"), repo("a", "x")}));
    const Expanded got = expand(request, transport, TokenKind::Installation);
    // a/Z repeats the a/z given by hand and b/f is a fork, which leaves a/x and b/y, sorted with
    // the owner included.
    EXPECT_EQ(got.list.urls, (Strings{"https://github.com/a/z", "https://github.com/a/x", "https://github.com/b/y"}));
    EXPECT_TRUE(got.list.failed.empty());
    EXPECT_EQ(urlsOf(transport), Strings{"https://api.github.com/installation/repositories?per_page=100"});
  }
  // No reply is pushed here: the entry must fail before any request is made.
  ScriptedTransport transport;
  const Expanded got = expand(request, transport, TokenKind::Personal);
  EXPECT_EQ(got.list.urls, Strings{"https://github.com/a/z"});
  EXPECT_EQ(got.printed,
            "listing installation failed: not signed in as a GitHub App (REPOMIRROR_GITHUB_APP): a token has no "
            "installation\n");
  ASSERT_EQ(got.list.failed.size(), 1u);
  // With no URL to name, the failed entry is recorded under the word "installation".
  EXPECT_EQ(got.list.failed[0].url, "installation");
  EXPECT_TRUE(transport.sent().empty());
}

TEST(Accounts, EachAccountThatFailsIsOneLineAndOneFailedEntryAndTheOthersGoOn) {
  ScriptedTransport transport;
  transport.push(reply(404, {}, R"({"message":"Not Found"})"));  // gone
  transport.push(account("Organization"));                       // half
  // The first page is good and the second is not JSON. The repository already read stays in the
  // list, although the account is also reported as failed.
  transport.push(list({repo("half", "kept")}, "https://api.github.com/organizations/2/repos?page=2"));
  transport.push(reply(200, {}, "<html>"));
  transport.push(account("User"));  // someone: the own login cannot be asked
  transport.push(reply(401, {}, "{}"));
  transport.push(account("User"));          // other: the same answer is kept, not asked again
  transport.push(account("Organization"));  // fine
  transport.push(list({repo("fine", "r")}));
  UrlsListRequest request;
  // The gitlab.com entry takes no reply from the script, because its URL is refused before
  // anything is sent.
  for (const char* url : {"https://gitlab.com/x", "https://github.com/gone", "https://github.com/half",
                          "https://github.com/someone", "https://github.com/other", "https://github.com/fine"})
    request.accounts.push_back(AccountEntry{url, true, true, {}, {}});
  const Expanded got = expand(request, transport);
  EXPECT_EQ(got.list.urls, (Strings{"https://github.com/half/kept", "https://github.com/fine/r"}));
  EXPECT_EQ(got.printed,
            "refused account URL \"https://gitlab.com/x\": not on github.com\n"
            "listing https://github.com/gone failed: unexpected status code: 404 Not Found\n"
            "listing https://github.com/half failed: page 2 (https://api.github.com/organizations/2/repos?page=2): "
            "not a JSON list\n"
            "listing https://github.com/someone failed: asking the token's own login: unexpected status code: 401 "
            "Unauthorized\n"
            "listing https://github.com/other failed: asking the token's own login: unexpected status code: 401 "
            "Unauthorized\n");
  Strings failed;
  for (const auto& outcome : got.list.failed) {
    EXPECT_EQ(outcome.outcome, Outcome::Failed);
    ASSERT_TRUE(outcome.error);
    failed.push_back(outcome.url);
  }
  EXPECT_EQ(failed, (Strings{"https://gitlab.com/x", "https://github.com/gone", "https://github.com/half",
                             "https://github.com/someone", "https://github.com/other"}));
  // One request for gone, three for half, two for someone, one for other and two for fine make
  // nine. A second question for the own login would make ten.
  EXPECT_EQ(transport.sent().size(), 9u);
}

TEST(Accounts, ABoundCutsTheListingWithALine) {
  ScriptedTransport transport;
  transport.push(account("Organization"));
  // The link promises a second page, but no reply is pushed for it: the bound of 2 is reached on
  // this page, so it must not be fetched.
  transport.push(list({repo("o", "b"), repo("o", "a")}, "https://api.github.com/x?page=2"));
  UrlsListRequest request;
  request.accounts = {AccountEntry{"https://github.com/o", true, true, {}, {}}};
  github::GitHubClient client("tok", transport);
  HeldLines held;
  const ExpandedList got = expandList(request, client, TokenKind::Personal, {2, 10, 1 << 20});
  EXPECT_EQ(got.urls, (Strings{"https://github.com/o/a", "https://github.com/o/b"}));
  // Reaching a bound is not a failure. The repositories read so far are kept, and only the printed
  // line tells that some are left out.
  EXPECT_TRUE(got.failed.empty());
  EXPECT_EQ(held.take(),
            "listing https://github.com/o stopped at 2 repositories: the rest of the account is not mirrored\n");
}

TEST(Accounts, PatternsMatchWholeNamesIgnoringCase) {
  // A star matches any run of characters, also an empty one, and a question mark exactly one, so
  // "a?c" refuses "ac". The whole name must match: "svc-*" refuses "my-svc-api". In the last row
  // many stars meet a long run of a's with no b, where a matcher that tries every split would
  // repeat a lot of work.
  const struct {
    std::string_view pattern, name;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"", "", true},
      {"", "a", false},
      {"svc-*", "SVC-api", true},
      {"svc-*", "my-svc-api", false},
      {"*-old", "app-OLD", true},
      {"*-old", "app-older", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "ba", false},
      {"**x", "x", true},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.name));
    EXPECT_EQ(matchesPattern(c.pattern, c.name), c.match);
  }
}

TEST(Accounts, AccountUrlsNameOneAccountOnTheConfiguredHost) {
  const auto server = github::parseGitHubUrl("https://ghe.example.com");
  ASSERT_TRUE(server);
  const github::Hosts dot_com = github::gitHubDotCom();
  const struct {
    // Held by reference, so server and dot_com are declared before the table and must outlive it.
    const github::Hosts& hosts;
    // An empty refusal means that the URL is accepted and name is expected; otherwise refusal is a
    // part of the error text. The path is judged after decoding: a%2Fb holds a slash and so is not
    // an account alone, while a%3Fb holds a question mark, which a name may not contain.
    std::string_view url, name, refusal;
  } cases[] = {
      {dot_com, "https://github.com/octo", "octo", ""},
      {dot_com, "https://GitHub.com/octo-org/", "octo-org", ""},
      {dot_com, "https://github.com/a_b.c", "a_b.c", ""},
      {*server, "https://ghe.example.com/team", "team", ""},
      {*server, "https://github.com/team", "", "not on ghe.example.com"},
      {dot_com, "https://gitlab.com/octo", "", "not on github.com"},
      {dot_com, "http://github.com/octo", "", "want https://github.com/NAME"},
      {dot_com, "https://u:p@github.com/octo", "", "want https://github.com/NAME"},
      {dot_com, "https://github.com/octo?tab=repositories", "", "want https://github.com/NAME"},
      {dot_com, "https://github.com/octo/repo", "", "the account alone"},
      {dot_com, "https://github.com/", "", "the account alone"},
      {dot_com, "https://github.com/a%2Fb", "", "the account alone"},
      {dot_com, "https://github.com/a%3Fb", "", "holds other characters"},
      {dot_com, "https://github.com/..", "", "holds other characters"},
      {dot_com, "not a url%zz", "", "not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = accountName(c.url, c.hosts);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.name);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().type(), "LocatorError");
    EXPECT_NE(got.error().text().find(c.refusal), std::string::npos) << got.error().text();
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // text begins with the prefix.
    EXPECT_EQ(got.error().text().rfind("refused account URL ", 0), 0u);
  }
}

}  // namespace
}  // namespace mirror
