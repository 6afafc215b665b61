#include "mirror/incremental/marker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/error_is.h"
#include "support/scripted_transport.h"

namespace mirror {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::reply;

constexpr std::string_view kOld = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kNew = "fedcba9876543210fedcba9876543210fedcba98";
const RepoLocator kRepo{"octo", "hello"};

std::string marker(std::string_view commit, std::string_view etag) {
  return markerDocument(Marker{std::string(commit), "octo/hello/20240101-000000.zip", std::string(etag)});
}

TEST(Marker, DocumentReadsBackAndOddOnesAreRefused) {
  const Marker stored{std::string(kOld), "octo/hello/20240101-000000.zip", R"(W/"e1")"};
  EXPECT_EQ(markerDocument(stored),
            R"({"commit":")" + std::string(kOld) + R"(","key":"octo/hello/20240101-000000.zip","etag":"W/\"e1\""})");
  const auto back = parseMarker(markerDocument(stored), kRepo);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->commit, stored.commit);
  EXPECT_EQ(back->key, stored.key);
  EXPECT_EQ(back->etag, stored.etag);

  const std::string commit = std::string(kOld);
  const auto with_key = [&](std::string_view key) {
    return R"({"commit":")" + commit + R"(","key":")" + std::string(key) + R"(","etag":""})";
  };
  const auto with_etag = [&](std::string_view etag) {
    return R"({"commit":")" + commit + R"(","key":"octo/hello/20240101-000000.zip","etag":")" + std::string(etag) +
           R"("})";
  };
  const struct {
    std::string text, reason;
  } kRefused[] = {
      {"{\"commit\":", "not valid JSON"},
      {"", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"key":"octo/hello/20240101-000000.zip","etag":""})", "no commit id"},
      {R"({"commit":"0123456","key":"octo/hello/20240101-000000.zip","etag":""})", "no commit id"},
      {with_key("other/hello/20240101-000000.zip"), "no archive key of this repository"},
      {with_key("octo/hello-x/20240101-000000.zip"), "no archive key"},
      // Only a key of the function's own form: dot segments, other names
      // and anything around the stamp would point the marker elsewhere.
      {with_key("octo/hello/../../other/hello/20200101-000000.zip"), "no archive key"},
      {with_key("octo/hello/./20200101-000000.zip"), "no archive key"},
      {with_key("octo/hello/a.zip"), "no archive key"},
      {with_key("octo/hello/latest.json"), "no archive key"},
      {with_key("octo/hello/20200101-000000.zip/x"), "no archive key"},
      {with_key("octo/hello/20200101-000000.zip.bak"), "no archive key"},
      {with_key("octo/hello/2020010-1000000.zip"), "no archive key"},
      {with_key("octo/hello/x20200101-000000.zip"), "no archive key"},
      {R"({"commit":")" + commit + R"(","key":"octo/hello/20240101-000000.zip"})", "no usable etag"},
      {with_etag(R"(\"a\"\r\nX: 1)"), "no usable etag"},
      // "*" would make every later head look unchanged; an unquoted tag is none either.
      {with_etag("*"), "no usable etag"},
      {with_etag("W/*"), "no usable etag"},
      {with_etag("e1"), "no usable etag"},
      {std::string(kMaxMarker + 1, ' '), "longer than a marker"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto got = parseMarker(c.text, kRepo);
    ASSERT_FALSE(got);
    EXPECT_THAT(got, ErrorIs("InvalidMarker", c.reason));
  }
  // Other members are ignored, an empty ETag is fine.
  EXPECT_TRUE(
      parseMarker(R"({"x":1,"commit":")" + commit + R"(","key":"octo/hello/20240101-000000.zip","etag":""})", kRepo));
}

// checkHead over scripted S3 and GitHub answers: what it decides, what it
// prints and what it asks.
class CheckHead : public ::testing::Test {
 protected:
  HeadCheck check() {
    const storage::S3Client s3(session_, s3_http_);
    github::GitHubClient github("tok", github_);
    testing::internal::CaptureStdout();
    HeadCheck got = checkHead(kRepo, github, s3, "bucket");
    printed_ = testing::internal::GetCapturedStdout();
    return got;
  }

  const base::World world_ = [] {
    base::World world = base::realWorld({});
    world.sleep = [](std::chrono::nanoseconds) {};
    return world;
  }();
  const storage::Session session_{[] {
                                    storage::SessionSettings settings;
                                    settings.credentials = {"AKIDEXAMPLE", "secret", ""};
                                    settings.region = "us-east-1";
                                    return settings;
                                  }(),
                                  world_};
  testing_support::ScriptedTransport s3_;
  net::Client s3_http_{s3_};
  testing_support::ScriptedTransport github_;
  std::string printed_;
};

TEST_F(CheckHead, DecidesFromTheMarkerAndTheHead) {
  const std::string no_such_key =
      "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>";
  const std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  auto endless_marker = reply(200, {}, std::string(64 * 1024, ' '));
  endless_marker.repeat = 16 * 1024;  // 1 GiB
  const struct {
    std::string_view what;
    testing_support::Scripted stored;  // the answer to the marker's GetObject
    testing_support::Scripted head;    // GitHub's answer
    std::string_view if_none_match;    // "" when none is to be sent
    bool unchanged;
    std::string_view want_head;
    std::string_view printed;  // a fragment of the one line, "" for none
  } kCases[] = {
      {"first mirror", reply(404, {}, no_such_key), reply(200, {{"ETag", R"("e2")"}}, std::string(kNew)), "", false,
       kNew, ""},
      {"head not moved, 304", reply(200, {}, marker(kOld, R"("e1")")), reply(304), R"("e1")", true, "", ""},
      {"head not moved, same id", reply(200, {}, marker(kOld, "")), reply(200, {}, std::string(kOld)), "", true, kOld,
       ""},
      {"head moved", reply(200, {}, marker(kOld, R"("e1")")), reply(200, {{"ETag", R"("e2")"}}, std::string(kNew)),
       R"("e1")", false, kNew, ""},
      {"empty repository", reply(404, {}, no_such_key), reply(409), "", false, "", ""},
      {"marker not JSON", reply(200, {}, "{not json"), reply(200, {}, std::string(kOld)), "", false, kOld,
       "ignoring octo/hello/latest.json: not valid JSON\n"},
      {"marker unreadable", reply(403, {}, denied), reply(200, {}, std::string(kOld)), "", false, kOld,
       "mirroring in full: reading octo/hello/latest.json failed: AccessDenied: Access Denied"},
      {"query failed", reply(200, {}, marker(kOld, R"("e1")")), reply(500), R"("e1")", false, "",
       "mirroring in full: GetHeadCommit returned error: unexpected status code: 500 Internal Server Error\n"},
      {"query answered nonsense", reply(200, {}, marker(kOld, "")), reply(200, {}, "<html>"), "", false, "",
       "mirroring in full: GetHeadCommit returned error: GetHeadCommit: the answer is not a commit id\n"},
      {"marker etag *: never sent", reply(200, {}, marker(kOld, "*")), reply(200, {}, std::string(kOld)), "", false,
       kOld, "ignoring octo/hello/latest.json: no usable etag\n"},
      {"marker that goes on", endless_marker, reply(200, {}, std::string(kOld)), "", false, kOld,
       "ignoring octo/hello/latest.json: longer than a marker\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    s3_.push(c.stored);
    github_.push(c.head);
    const HeadCheck got = check();
    EXPECT_EQ(got.unchanged, c.unchanged);
    EXPECT_EQ(got.stored_key, c.unchanged ? "octo/hello/20240101-000000.zip" : "");
    EXPECT_EQ(got.head, c.want_head);
    if (c.printed.empty())
      EXPECT_EQ(printed_, "");
    else
      EXPECT_THAT(printed_, HasSubstr(c.printed));
    const auto asked = github_.sent().back();
    EXPECT_EQ(asked.url, "https://api.github.com/repos/octo/hello/commits/HEAD");
    EXPECT_EQ(asked.headers.get("If-None-Match"), c.if_none_match);
    EXPECT_EQ(s3_.sent().back().url, "https://bucket.s3.amazonaws.com/octo/hello/latest.json");
  }
  EXPECT_LE(s3_.delivered(), 64u * 1024 * std::size(kCases));  // no marker read past its bound
}

TEST_F(CheckHead, RecordKeepsTheETagOnlyForTheQueriedCommit) {
  const struct {
    std::string_view what;
    std::optional<std::string> commit;
    std::string_view queried;
    std::optional<std::string> want;  // the marker written, nullopt for none
  } kCases[] = {
      {"archive holds the queried head", std::string(kNew), kNew, marker(kNew, R"("e2")")},
      {"head moved before the download", std::string(kOld), kNew, marker(kOld, "")},
      {"query failed", std::string(kOld), "", marker(kOld, "")},
      {"only a short id known", "0123456", kNew, std::nullopt},
      {"nothing known", std::nullopt, kNew, std::nullopt},
  };
  const storage::S3Client s3(session_, s3_http_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = s3_.sent().size();
    if (c.want) s3_.push(reply(200, {{"ETag", R"("m")"}}));
    const HeadCheck check{false, "", std::string(c.queried), c.queried.empty() ? "" : R"("e2")"};
    recordStored(kRepo, "octo/hello/20240101-000000.zip", c.commit, check, s3, "bucket");
    const auto sent = s3_.sent();
    if (!c.want) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "PUT");
    EXPECT_EQ(sent.back().url, "https://bucket.s3.amazonaws.com/octo/hello/latest.json");
    EXPECT_EQ(sent.back().body, *c.want);
    EXPECT_EQ(sent.back().headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(sent.back().headers.has("Content-MD5"));
  }

  s3_.push(reply(403, {}, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"));
  testing::internal::CaptureStdout();
  recordStored(kRepo, "octo/hello/20240101-000000.zip", std::string(kNew), HeadCheck{}, s3, "bucket");
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("writing octo/hello/latest.json failed: AccessDenied", 0), 0u);
}

TEST(Marker, APushTimeIsKeptWhenItHasGitHubsForm) {
  const Marker stored{std::string(kOld), "octo/hello/20240101-000000.zip", "", "2026-12-01T10:00:00Z"};
  const std::string document = markerDocument(stored);
  EXPECT_EQ(document, R"({"commit":")" + std::string(kOld) +
                          R"(","key":"octo/hello/20240101-000000.zip","etag":"","pushed_at":"2026-12-01T10:00:00Z"})");
  const auto back = parseMarker(document, kRepo);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pushed_at, stored.pushed_at);
  for (const std::string_view odd :
       {"2026-12-01 10:00:00Z", "2026-12-01T10:00:00+01:00", "2026-12-01T10:00:00.5Z", ""}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(isPushTime(odd));
    const auto read = parseMarker(R"({"commit":")" + std::string(kOld) +
                                      R"(","key":"octo/hello/20240101-000000.zip","etag":"","pushed_at":")" +
                                      std::string(odd) + R"("})",
                                  kRepo);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->pushed_at, "");
  }
}

TEST_F(CheckHead, AListingsPushTimeSparesTheHeadQuery) {
  constexpr std::string_view kThen = "2026-12-01T10:00:00Z";
  const auto with_push = [](std::string_view pushed) {
    return markerDocument(Marker{std::string(kOld), "octo/hello/20240101-000000.zip", R"("e1")", std::string(pushed)});
  };
  const struct {
    std::string_view what;
    std::string stored;
    std::string_view listed;
    bool asks;                 // the head query is sent (answered 304)
    std::string_view rewrite;  // the marker written back, "" for none
  } kCases[] = {
      {"no newer push", with_push(kThen), kThen, false, ""},
      {"an older listing", with_push(kThen), "2026-11-30T23:59:59Z", false, ""},
      {"a newer push", with_push(kThen), "2026-12-01T10:00:01Z", true, "2026-12-01T10:00:01Z"},
      {"a marker without one", with_push(""), kThen, true, kThen},
      {"not listed", with_push(kThen), "", true, ""},
      {"a listing time of another form", with_push(kThen), "yesterday", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked_before = github_.sent().size();
    const std::size_t s3_before = s3_.sent().size();
    s3_.push(reply(200, {}, c.stored));
    if (c.asks) github_.push(reply(304));
    if (!c.rewrite.empty()) s3_.push(reply(200, {{"ETag", R"("m")"}}));
    const storage::S3Client s3(session_, s3_http_);
    github::GitHubClient github("tok", github_);
    const HeadCheck got = checkHead(kRepo, github, s3, "bucket", c.listed);
    EXPECT_TRUE(got.unchanged);
    EXPECT_EQ(got.stored_key, "octo/hello/20240101-000000.zip");
    EXPECT_EQ(github_.sent().size(), asked_before + (c.asks ? 1 : 0));
    const auto sent = s3_.sent();
    ASSERT_EQ(sent.size(), s3_before + (c.rewrite.empty() ? 1 : 2));
    if (!c.rewrite.empty()) {
      EXPECT_EQ(sent.back().method, "PUT");
      EXPECT_EQ(sent.back().body, with_push(c.rewrite));
    }
  }
  // A stored archive's marker records the listing's time.
  s3_.push(reply(200, {{"ETag", R"("m")"}}));
  const storage::S3Client s3(session_, s3_http_);
  recordStored(kRepo, "octo/hello/20240101-000000.zip", std::string(kOld), HeadCheck{false, "", "", ""}, s3, "bucket",
               kThen);
  EXPECT_EQ(s3_.sent().back().body,
            markerDocument(Marker{std::string(kOld), "octo/hello/20240101-000000.zip", "", std::string(kThen)}));
}

TEST(UnchangedLine, NamesTheStoredArchiveAndTheUrlWithoutCredentials) {
  EXPECT_EQ(unchangedLine("octo/hello/20240101-000000.zip", "https://u:pw@github.com/octo/hello"),
            "unchanged since octo/hello/20240101-000000.zip: https://u:xxxxx@github.com/octo/hello");
}

}  // namespace
}  // namespace mirror
