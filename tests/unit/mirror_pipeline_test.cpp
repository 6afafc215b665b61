#include "mirror/repository/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/digest.h"
#include "mirror/incremental/marker.h"
#include "mirror/repository/stream_transfer.h"
#include "mirror/scratch.h"
#include "support/test_run.h"

namespace mirror {
namespace {

using testing_support::reply;
using testing_support::Sent;

constexpr std::string_view kUrl = "https://github.com/octo/hello";
constexpr std::string_view kLink = "https://codeload.github.com/octo/hello/legacy.zip/refs/heads/main";
constexpr std::string_view kHead = "0123456789abcdef0123456789abcdef01234567";
const std::string kArchive = "PK archive bytes";

// mirrorRepository over one scripted transport: what it sends in which
// order, what it prints, what it leaves in the scratch directory.
class Pipeline : public ::testing::Test {
 protected:
  RepositoryOutcome mirror(RunSettings settings = {}) {
    github::GitHubClient github("tok", run_.transport);
    testing::internal::CaptureStdout();
    RepositoryOutcome outcome = mirrorRepository(std::string(kUrl), github, run_.context(std::move(settings)));
    printed_ = testing::internal::GetCapturedStdout();
    return outcome;
  }
  void pushLookupAndDownload(std::vector<std::pair<std::string, std::string>> download_headers = {}) {
    run_.transport.push(reply(302, {{"Location", std::string(kLink)}}));
    run_.transport.push(reply(200, std::move(download_headers), kArchive));
  }
  std::string archiveName() const { return mirror::archiveName("octo", "hello", run_.recording.world.now()); }
  std::string scratch() const { return scratchPath(run_.scratchRoot(), archiveName()); }
  std::string startLines() const {
    return "开始下载文件： URL：" + std::string(kLink) + "，文件名：" + scratch() + "\n开始上传文件： 文件名：" +
           archiveName() + "\n";
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const Sent& sent : run_.transport.sent()) out.push_back(sent.method + " " + sent.url);
    return out;
  }

  testing_support::TestRun run_;
  std::string printed_;
};

TEST_F(Pipeline, LooksUpDownloadsStoresAndRemovesTheScratchFile) {
  pushLookupAndDownload();
  run_.transport.push(reply(200, {{"ETag", "\"e\""}}));
  const RepositoryOutcome outcome = mirror();

  EXPECT_EQ(outcome.outcome, Outcome::Mirrored);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.bytes, kArchive.size());
  EXPECT_EQ(printed_, startLines());
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET https://api.github.com/repos/octo/hello/zipball",
                                                  "GET " + std::string(kLink),
                                                  "PUT https://backups.s3.amazonaws.com/" + archiveName()}));
  const auto sent = run_.transport.sent();
  EXPECT_EQ(sent[2].body, kArchive);
  EXPECT_EQ(sent[2].headers.get("x-amz-meta-commit"), "");  // only when unchanged ones are skipped
  EXPECT_FALSE(std::filesystem::exists(scratch()));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run_.scratchRoot()))
    EXPECT_TRUE(entry.is_directory()) << entry.path();
}

TEST_F(Pipeline, EachFailureIsPrintedFromOnePlaceAndTheTransferOnesTwice) {
  const std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  const struct {
    std::string_view what;
    std::string url_suffix;  // appended to kUrl's owner
    std::vector<testing_support::Scripted> answers;
    std::string_view text;  // the start of the error's text
    int lines;              // how often it is printed
    std::size_t sent;
  } kCases[] = {
      {"refused locator", "/..", {}, "refused repository URL", 1, 0},
      {"lookup answered 404", "", {reply(404)}, "GetArchiveLink returned error: ", 1, 1},
      {"download answered 500",
       "",
       {reply(302, {{"Location", std::string(kLink)}}), reply(500)},
       "Get \"https://codeload.github.com/",
       1,
       2},
      {"upload refused",
       "",
       {reply(302, {{"Location", std::string(kLink)}}), reply(200, {}, kArchive), reply(403, {}, denied)},
       "AccessDenied: Access Denied",
       2,
       3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testing_support::TestRun run;
    for (const auto& answer : c.answers) run.transport.push(answer);
    github::GitHubClient github("tok", run.transport);
    const std::string url = c.url_suffix.empty() ? std::string(kUrl) : "https://github.com/octo" + c.url_suffix;
    testing::internal::CaptureStdout();
    const RepositoryOutcome outcome = mirrorRepository(url, github, run.context());
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(outcome.outcome, Outcome::Failed);
    ASSERT_TRUE(outcome.error);
    const std::string& text = outcome.error->text();
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    std::string lines;
    for (int i = 0; i < c.lines; ++i) lines += text + "\n";
    EXPECT_TRUE(printed.ends_with(lines)) << printed;
    EXPECT_FALSE(printed.ends_with(text + "\n" + lines)) << printed;
    EXPECT_EQ(run.transport.sent().size(), c.sent);
    // No file is left behind (the directories above the scratch file stay).
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run.scratchRoot()))
      EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(Pipeline, SkippingUnchangedAsksTheMarkerAndTheHeadFirst) {
  const std::string marker =
      R"({"commit":")" + std::string(kHead) + R"(","key":"octo/hello/20231231-000000.zip","etag":""})";
  RunSettings skip;
  skip.skip_unchanged = true;

  // Unchanged: one line, no transfer.
  run_.transport.push(reply(200, {}, marker));
  run_.transport.push(reply(200, {}, std::string(kHead)));
  const RepositoryOutcome unchanged = mirror(skip);
  EXPECT_EQ(unchanged.outcome, Outcome::Unchanged);
  EXPECT_EQ(printed_, unchangedLine("octo/hello/20231231-000000.zip", kUrl) + "\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET https://backups.s3.amazonaws.com/octo/hello/latest.json",
                                                  "GET https://api.github.com/repos/octo/hello/commits/HEAD"}));

  // Moved: the archive goes with the commit it holds, then the marker.
  testing_support::TestRun moved_run;
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  moved_run.transport.push(reply(200, {}, marker));
  moved_run.transport.push(reply(200, {{"ETag", "\"h2\""}}, other));
  moved_run.transport.push(reply(302, {{"Location", std::string(kLink)}}));
  moved_run.transport.push(
      reply(200, {{"Content-Disposition", "attachment; filename=octo-hello-fedcba9.zip"}}, kArchive));
  moved_run.transport.push(reply(200, {{"ETag", "\"e\""}}));
  moved_run.transport.push(reply(200, {{"ETag", "\"m\""}}));
  github::GitHubClient github("tok", moved_run.transport);
  testing::internal::CaptureStdout();
  const RepositoryOutcome mirrored = mirrorRepository(std::string(kUrl), github, moved_run.context(skip));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(mirrored.outcome, Outcome::Mirrored);
  const auto sent = moved_run.transport.sent();
  ASSERT_EQ(sent.size(), 6u);
  const std::string key = mirror::archiveName("octo", "hello", moved_run.recording.world.now());
  EXPECT_EQ(sent[4].url, "https://backups.s3.amazonaws.com/" + key);
  EXPECT_EQ(sent[4].headers.get("x-amz-meta-commit"), other);
  EXPECT_EQ(sent[5].url, "https://backups.s3.amazonaws.com/octo/hello/latest.json");
  EXPECT_EQ(sent[5].body, markerDocument(Marker{other, key, "\"h2\""}));
}

TEST_F(Pipeline, RequestsGitHubsRateLimitHoldsPastTheEndLeaveItNotStarted) {
  // The head query is refused until long after the run may wait; the lookup
  // is then not sent at all. One line says when the limit lifts, none says
  // the repository goes in full.
  const base::TimePoint now = run_.recording.world.now();
  const auto reset = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(2);
  github::RateLimitGate gate(run_.recording.world, now + std::chrono::minutes(10), [](std::string_view) {});
  github::FixedToken token("tok");
  github::GitHubClient github(token, run_.transport, &gate);
  RunSettings skip;
  skip.skip_unchanged = true;
  run_.transport.push(reply(404, {}, "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>"));
  run_.transport.push(reply(
      403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(reset.time_since_epoch().count())}}));
  testing::internal::CaptureStdout();
  const RepositoryOutcome outcome = mirrorRepository(std::string(kUrl), github, run_.context(skip));
  printed_ = testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.outcome, Outcome::NotStarted);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(printed_, "not started, GitHub's rate limit resets at 02:00:00 UTC: " + std::string(kUrl) + "\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET https://backups.s3.amazonaws.com/octo/hello/latest.json",
                                                  "GET https://api.github.com/repos/octo/hello/commits/HEAD"}));
}

RunSettings streamed(bool skip_unchanged = false) {
  RunSettings settings;
  settings.stream = true;
  settings.skip_unchanged = skip_unchanged;
  return settings;
}

TEST_F(Pipeline, StreamedArchiveGoesFromTheDownloadIntoTheUploadWithNoScratchFile) {
  pushLookupAndDownload();
  run_.transport.push(reply(200, {{"ETag", "\"e\""}}));
  const RepositoryOutcome outcome = mirror(streamed());

  EXPECT_EQ(outcome.outcome, Outcome::Mirrored);
  EXPECT_EQ(outcome.bytes, kArchive.size());
  EXPECT_EQ(printed_, "开始下载文件： URL：" + std::string(kLink) + "，文件名：" + archiveName() +
                          "\n开始上传文件： 文件名：" + archiveName() + "\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET https://api.github.com/repos/octo/hello/zipball",
                                                  "GET " + std::string(kLink),
                                                  "PUT https://backups.s3.amazonaws.com/" + archiveName()}));
  const auto sent = run_.transport.sent();
  EXPECT_EQ(sent[2].body, kArchive);
  EXPECT_EQ(sent[2].headers.get("Content-MD5"), base::windowDigests(kArchive).md5_base64);
  EXPECT_TRUE(std::filesystem::is_empty(run_.scratchRoot()));
  EXPECT_TRUE(run_.recording.delays.empty());
}

TEST_F(Pipeline, StreamedArchiveCarriesTheCommitOfItsAnswerWhenUnchangedOnesAreSkipped) {
  const std::string marker = R"({"commit":"0000000000000000000000000000000000000000","key":"k","etag":""})";
  run_.transport.push(reply(200, {}, marker));
  run_.transport.push(reply(200, {{"ETag", "\"h2\""}}, std::string(kHead)));
  pushLookupAndDownload({{"Content-Disposition", "attachment; filename=octo-hello-0123456.zip"}});
  run_.transport.push(reply(200, {{"ETag", "\"e\""}}));
  run_.transport.push(reply(200, {{"ETag", "\"m\""}}));
  EXPECT_EQ(mirror(streamed(true)).outcome, Outcome::Mirrored);
  const auto sent = run_.transport.sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].headers.get("x-amz-meta-commit"), kHead);
  EXPECT_EQ(sent[5].body, markerDocument(Marker{std::string(kHead), archiveName(), "\"h2\""}));
}

// A download that breaks off is tried again from the lookup, at most three
// times in all with a pause between; a refusal is not tried again.
TEST_F(Pipeline, StreamedDownloadThatBreaksOffIsTriedAgainFromTheLookup) {
  using testing_support::cutAfter;
  using testing_support::failed;
  using testing_support::transportFailure;
  const auto lookup = [] { return reply(302, {{"Location", std::string(kLink)}}); };
  const auto cut = [] {
    return cutAfter("PK half", transportFailure("unexpected EOF", net::TransportErrorKind::Closed));
  };
  const struct {
    std::string_view what;
    std::vector<testing_support::Scripted> answers;
    Outcome outcome;
    int lookups;
    std::size_t pauses;
    std::string_view error;  // the start of the one line printed after the start lines
  } kCases[] = {
      {"cut once",
       {lookup(), cut(), lookup(), reply(200, {}, kArchive), reply(200, {{"ETag", "\"e\""}})},
       Outcome::Mirrored,
       2,
       1,
       ""},
      {"cut every time", {lookup(), cut(), lookup(), cut(), lookup(), cut()}, Outcome::Failed, 3, 2, "unexpected EOF"},
      {"stalled, then reset before the head",
       {lookup(),
        failed(transportFailure("net/http: nothing received or sent for 60s", net::TransportErrorKind::Timeout)),
        lookup(), failed(transportFailure("read: connection reset by peer")), lookup(), reply(200, {}, kArchive),
        reply(200, {{"ETag", "\"e\""}})},
       Outcome::Mirrored,
       3,
       2,
       ""},
      {"refused by the archive host",
       {lookup(), reply(404)},
       Outcome::Failed,
       1,
       0,
       "Get \"https://codeload.github.com/"},
      {"refused by TLS",
       {lookup(), failed(transportFailure("tls: bad certificate", net::TransportErrorKind::Tls))},
       Outcome::Failed,
       1,
       0,
       "Get \"https://codeload.github.com/"},
      {"cut, then the lookup fails",
       {lookup(), cut(), reply(404)},
       Outcome::Failed,
       2,
       1,
       "GetArchiveLink returned error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testing_support::TestRun run;
    for (const auto& answer : c.answers) run.transport.push(answer);
    github::GitHubClient github("tok", run.transport);
    testing::internal::CaptureStdout();
    const RepositoryOutcome outcome = mirrorRepository(std::string(kUrl), github, run.context(streamed()));
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(outcome.outcome, c.outcome);
    const auto sent = run.transport.sent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.url.ends_with("/zipball"); }),
              c.lookups);
    EXPECT_EQ(run.recording.delays, std::vector<std::chrono::nanoseconds>(c.pauses, kStreamRetryPause));
    // The start lines of each try, then the failure's line once.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < printed.size();) {
      const std::size_t end = printed.find('\n', at);
      lines.push_back(printed.substr(at, end - at));
      at = end + 1;
    }
    const std::size_t tries = c.error.rfind("GetArchiveLink", 0) == 0 ? c.lookups - 1 : c.lookups;
    ASSERT_EQ(lines.size(), 2 * tries + (c.outcome == Outcome::Failed ? 1 : 0)) << printed;
    if (c.outcome == Outcome::Failed) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(lines.back(), outcome.error->text());
      EXPECT_EQ(lines.back().rfind(c.error, 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(sent.back().body, kArchive);
      EXPECT_EQ(outcome.bytes, kArchive.size());
    }
    EXPECT_TRUE(std::filesystem::is_empty(run.scratchRoot()));
  }
}

}  // namespace
}  // namespace mirror
