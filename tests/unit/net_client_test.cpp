/*
 * Runs net::Client over a ScriptedTransport, which hands out queued answers and records the
 * requests it was given, so redirects are checked without a network. Answers are queued in the
 * order of the hops before send is called, and afterwards sent() is compared hop by hop, with
 * index 0 being the caller's own request. A table covers method, body and Referer; the later tests
 * cover credentials across hosts, the wrapping of errors, and what a ResponseSink gets to see.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "support/scripted_transport.h"

namespace {

using testing_support::Scripted;
using testing_support::ScriptedTransport;

// An empty location leaves the header out altogether, which is how the cases without Location are
// made.
Scripted redirect(int status, std::string location, std::string body = "") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!location.empty()) headers.emplace_back("Location", std::move(location));
  return testing_support::reply(status, std::move(headers), std::move(body));
}

Scripted ok(std::string body) { return testing_support::reply(200, {}, std::move(body)); }

// A URL that does not parse fails the test but still returns a request, because ASSERT cannot be
// used in a function that returns a value. The method must be a name methodNamed accepts, as its
// result is used unchecked.
net::Request request(std::string method, std::string_view url, std::string body = "") {
  net::Request r;
  r.method = net::methodNamed(method).value();
  auto parsed = net::Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  if (parsed) r.url = *parsed;
  // An empty text leaves the body unset instead of attaching an empty source.
  if (!body.empty()) r.body = net::stringBody(std::move(body));
  return r;
}

// One request as the transport should have received it; an empty referer stands for a hop on which
// none is sent.
struct WantSent {
  std::string method, url, body, referer;
};

// One exchange: answers are given out in order, and want_sent lists the requests they lead to,
// starting with the caller's.
struct RedirectCase {
  std::string name;
  std::string method, url, body;
  std::vector<Scripted> answers;
  int want_status;         // 0 when an error is expected
  std::string want_error;  // the whole error text
  std::vector<WantSent> want_sent;
};

// The literal rows hold one rule each: 301 turns POST into GET and drops the body, 303 keeps HEAD,
// 307 and 308 repeat both method and body. Without a Location a 307 is the final answer, while a
// 302 is an error. From /p/q/r the Location ../s?t=1 leads to /p/s?t=1, and //c.test/u then takes
// over the https scheme. The two long chains are built in loops below.
std::vector<RedirectCase> redirectCases() {
  // clang-format off
  std::vector<RedirectCase> cases = {
      {"302 keeps GET, sends Referer", "GET", "https://a.test/x", "",
       {redirect(302, "https://b.test/y", "moved"), ok("final")}, 200, "",
       {{"GET", "https://a.test/x", "", ""}, {"GET", "https://b.test/y", "", "https://a.test/x"}}},
      {"301 turns POST into GET without body", "POST", "https://a.test/x", "payload",
       {redirect(301, "/y"), ok("final")}, 200, "",
       {{"POST", "https://a.test/x", "payload", ""}, {"GET", "https://a.test/y", "", "https://a.test/x"}}},
      {"303 keeps HEAD", "HEAD", "https://a.test/x", "", {redirect(303, "/y"), ok("")}, 200, "",
       {{"HEAD", "https://a.test/x", "", ""}, {"HEAD", "https://a.test/y", "", "https://a.test/x"}}},
      {"307 resends PUT and body", "PUT", "https://a.test/x", "payload", {redirect(307, "/y"), ok("")}, 200, "",
       {{"PUT", "https://a.test/x", "payload", ""}, {"PUT", "https://a.test/y", "payload", "https://a.test/x"}}},
      {"308 resends POST and body", "POST", "https://a.test/x", "payload", {redirect(308, "/y"), ok("")}, 200, "",
       {{"POST", "https://a.test/x", "payload", ""}, {"POST", "https://a.test/y", "payload", "https://a.test/x"}}},
      {"relative Location resolves against the current URL", "GET", "https://a.test/p/q/r", "",
       {redirect(302, "../s?t=1"), redirect(302, "//c.test/u"), ok("")}, 200, "",
       {{"GET", "https://a.test/p/q/r", "", ""},
        {"GET", "https://a.test/p/s?t=1", "", "https://a.test/p/q/r"},
        {"GET", "https://c.test/u", "", "https://a.test/p/s?t=1"}}},
      {"no Referer from https to http", "GET", "https://a.test/x", "", {redirect(302, "http://b.test/y"), ok("")},
       200, "", {{"GET", "https://a.test/x", "", ""}, {"GET", "http://b.test/y", "", ""}}},
      {"Referer without user information", "GET", "http://u:pw@a.test/x", "",
       {redirect(302, "http://b.test/y"), ok("")}, 200, "",
       {{"GET", "http://u:pw@a.test/x", "", ""}, {"GET", "http://b.test/y", "", "http://a.test/x"}}},
      {"307 without Location is the answer", "GET", "https://a.test/x", "", {redirect(307, "")}, 307, "",
       {{"GET", "https://a.test/x", "", ""}}},
      {"302 without Location fails", "POST", "https://a.test/x", "payload", {redirect(302, "")}, 0,
       R"(Post "https://a.test/x": 302 response missing Location header)", {{"POST", "https://a.test/x", "payload", ""}}},
      {"other 3xx codes are answers", "GET", "https://a.test/x", "", {redirect(300, "/y")}, 300, "",
       {{"GET", "https://a.test/x", "", ""}}},
      {"a bad Location fails", "DELETE", "https://a.test/x", "", {redirect(301, "http://[::1")}, 0,
       R"(Delete "https://a.test/x": failed to parse Location header "http://[::1": )", {{"DELETE", "https://a.test/x", "", ""}}},
      {"a bad Location hides its token", "GET", "https://a.test/x", "", {redirect(302, "https://b.test/%zz?token=secret")},
       0, R"(Get "https://a.test/x": failed to parse Location header "https://b.test/%zz?token=REDACTED": parse "https://b.test/%zz?token=REDACTED": invalid URL escape "%zz")",
       {{"GET", "https://a.test/x", "", ""}}},
  };
  // clang-format on

  // Ten requests answered by redirects: the eleventh is never sent.
  RedirectCase loop{"stopped after 10 redirects",
                    "GET",
                    "https://a.test/0",
                    "",
                    {},
                    0,
                    R"(Get "https://a.test/10?token=REDACTED": stopped after 10 redirects)",
                    {}};
  for (int i = 0; i < 10; ++i) {
    // Only the last Location carries a token, since /10 is the URL named in the error and its
    // token must read REDACTED there.
    const std::string next = "https://a.test/" + std::to_string(i + 1) + (i == 9 ? "?token=secret" : "");
    loop.answers.push_back(redirect(302, next));
    // Request i goes to /i with /(i - 1) as its Referer. The list ends at /9, because the redirect
    // to /10 is received but not followed.
    loop.want_sent.push_back(
        {"GET", "https://a.test/" + std::to_string(i), "", i == 0 ? "" : "https://a.test/" + std::to_string(i - 1)});
  }
  cases.push_back(loop);

  // Nine redirects and an answer: the tenth request may still be answered.
  RedirectCase nine{"nine redirects are followed", "GET", "https://a.test/0", "", {}, 200, "", {}};
  // The answers to /0 through /8 point to /1 through /9, so the tenth request, for /9, gets the
  // 200.
  for (int i = 0; i < 9; ++i) nine.answers.push_back(redirect(302, "/" + std::to_string(i + 1)));
  nine.answers.push_back(ok("done"));
  for (int i = 0; i < 10; ++i)
    nine.want_sent.push_back(
        {"GET", "https://a.test/" + std::to_string(i), "", i == 0 ? "" : "https://a.test/" + std::to_string(i - 1)});
  cases.push_back(nine);
  return cases;
}

TEST(NetClientRedirect, FollowsTheRules) {
  for (const auto& c : redirectCases()) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so that sent() holds this case's requests only and no unused
    // answer reaches the next one.
    ScriptedTransport transport;
    for (const auto& answer : c.answers) transport.push(answer);
    net::Client client(transport);
    const auto got = client.send(request(c.method, c.url, c.body), nullptr);
    if (c.want_status != 0) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, c.want_status);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().type(), "UrlError");
      if (c.want_error.ends_with(": "))
        EXPECT_TRUE(got.error().text().starts_with(c.want_error)) << got.error().text();
      else
        EXPECT_EQ(got.error().text(), c.want_error);
      // The wrapped error must stay reachable, since callers look there for the reason.
      ASSERT_NE(got.error().cause(), nullptr);
    }
    const auto sent = transport.sent();
    // Stops on a missing or extra hop, because the loop below indexes both lists with the same i.
    ASSERT_EQ(sent.size(), c.want_sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].method, c.want_sent[i].method);
      EXPECT_EQ(sent[i].url, c.want_sent[i].url);
      EXPECT_EQ(sent[i].body, c.want_sent[i].body);
      EXPECT_EQ(sent[i].headers.get("Referer"), c.want_sent[i].referer);
    }
  }
}

// Authorization and Cookie survive the hop from a.test to its subdomain api.a.test and are gone on
// the hop to other.test, while X-Custom travels all the way.
TEST(NetClientRedirect, CredentialsStayWithTheOriginalSite) {
  ScriptedTransport transport;
  transport.push(redirect(302, "https://api.a.test/1"));  // subdomain: kept
  transport.push(redirect(302, "https://other.test/2"));  // another site: dropped
  transport.push(ok(""));
  auto r = request("GET", "https://a.test/0");
  r.headers.set("Authorization", "Bearer secret");
  r.headers.set("Cookie", "c=1");
  r.headers.set("X-Custom", "kept");
  r.headers.set("Referer", "https://set.by.caller/");
  net::Client client(transport);
  ASSERT_TRUE(client.send(std::move(r), nullptr));
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].headers.get("Authorization"), "Bearer secret");
  EXPECT_EQ(sent[1].headers.get("Cookie"), "c=1");
  EXPECT_FALSE(sent[2].headers.has("Authorization"));
  EXPECT_FALSE(sent[2].headers.has("Cookie"));
  EXPECT_EQ(sent[2].headers.get("X-Custom"), "kept");
  EXPECT_EQ(sent[2].headers.get("Referer"), "https://set.by.caller/");  // the caller's own wins
}

// Each hop is judged against the first request's host, and a drop is final:
// a foreign host's subdomain, or the first host again, gets nothing back.
TEST(NetClientRedirect, DroppedCredentialsAreNeverRestored) {
  // hops[i] is the Location of answer i, and kept[i] tells whether the request that follows it
  // still carries both credentials.
  constexpr struct {
    std::string_view what;
    std::array<std::string_view, 2> hops;
    std::array<bool, 2> kept;
  } kCases[] = {
      {"foreign host, then its subdomain", {"https://b.test/1", "https://api.b.test/2"}, {false, false}},
      {"foreign host, then the first host again", {"https://b.test/1", "https://a.test/2"}, {false, false}},
      {"subdomain, then the first host", {"https://api.a.test/1", "https://a.test/2"}, {true, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedTransport transport;
    for (const auto hop : c.hops) transport.push(redirect(302, std::string(hop)));
    transport.push(ok(""));
    auto r = request("GET", "https://a.test/0");
    r.headers.set("Authorization", "secret");
    r.headers.set("X-Amz-Security-Token", "token");
    // Marks a further header as a credential, so that it is dropped together with Authorization;
    // the X-Custom header of the test above, not listed, is kept.
    r.credential_headers = {"X-Amz-Security-Token"};
    net::Client client(transport);
    ASSERT_TRUE(client.send(std::move(r), nullptr));
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), 3u);
    // sent[0] is the caller's own request, so the request made for hop i is at i + 1.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sent[i + 1].headers.has("Authorization"), c.kept[i]) << "hop " << i + 1;
      EXPECT_EQ(sent[i + 1].headers.has("X-Amz-Security-Token"), c.kept[i]) << "hop " << i + 1;
    }
  }
}

// The text names the URL of the hop that failed, not the one the caller gave: the request for
// a.test/x is redirected to b.test/y, and the reset happens there. The method in front is still
// the caller's Post.
TEST(NetClientErrors, WrapTransportFailuresWithMethodAndRedactedUrl) {
  ScriptedTransport transport;
  transport.push(redirect(302, "https://b.test/y?token=abc"));
  transport.push(testing_support::failed(
      testing_support::transportFailure("read: connection reset by peer", net::TransportErrorKind::Reset)));
  net::Client client(transport);
  const auto got = client.send(request("POST", "https://a.test/x"), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(Post "https://b.test/y?token=REDACTED": read: connection reset by peer)");
  EXPECT_EQ(got.error().type(), "UrlError");
  ASSERT_NE(got.error().cause(), nullptr);
  // The fault is looked up in the cause, because the outer error is only the UrlError wrapped
  // around it. Its kind tells a reset from other failures without comparing texts.
  const auto* fault = net::transportFault(*got.error().cause());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->kind, net::TransportErrorKind::Reset);
}

// Keeps the status of each head and the bytes of each chunk it is given. begin() answers with the
// preset read. With fail_write set, write() still records the chunk before it returns the error.
class RecordingSink final : public net::ResponseSink {
 public:
  Result<Read> begin(const net::Response& head) override {
    heads.push_back(head.status);
    return read;
  }
  Status write(std::string_view chunk) override {
    body += chunk;
    if (fail_write) return std::unexpected(base::makeError("PathError", "write /tmp/f: no space left on device"));
    return base::ok();
  }
  std::vector<int> heads;
  std::string body;
  Read read = Read::Body;
  bool fail_write = false;
};

// Both redirects carry a page of their own, so a leak would show as a further status in heads or
// as foreign text in body. The final URL is /b, the target of the second redirect.
TEST(NetClientSink, OnlyTheFinalAnswerReachesTheSink) {
  ScriptedTransport transport;
  transport.push(redirect(301, "/a", "first redirect page"));
  transport.push(redirect(307, "/b", "second redirect page"));
  transport.push(ok("the archive"));
  RecordingSink sink;
  net::Client client(transport);
  const auto got = client.send(request("GET", "https://a.test/"), &sink);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(sink.heads, std::vector<int>{200});
  EXPECT_EQ(sink.body, "the archive");
  EXPECT_EQ(got->body, "");  // a sink was given, so nothing is collected
  EXPECT_EQ(got->url.toString(), "https://a.test/b");
}

// The error of a sink comes back as its own PathError, even after a redirect, whereas a transport
// failure gets the UrlError wrapper with method and URL.
TEST(NetClientSink, ErrorsOfTheFinalBodyAreNotWrapped) {
  ScriptedTransport transport;
  transport.push(redirect(302, "/a"));
  transport.push(ok("bytes"));
  RecordingSink sink;
  sink.fail_write = true;
  net::Client client(transport);
  const auto got = client.send(request("GET", "https://a.test/"), &sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().type(), "PathError");
  EXPECT_EQ(got.error().text(), "write /tmp/f: no space left on device");
}

}  // namespace
