#include "mirror/run/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/env.h"
#include "support/test_run.h"

namespace mirror {
namespace {

using ::testing::HasSubstr;
using testing_support::reply;

// The owner of the test's repositories: their scratch files go under
// /tmp/OWNER/, removed at the end.
constexpr std::string_view kOwner = "repomirror-run-test";

// start over one scripted transport, in memory, with the environment it
// reads set to a known state for each case and put back afterwards.
class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"REPOMIRROR_CONCURRENCY", "REPOMIRROR_METRICS", "REPOMIRROR_FAIL_ON_ERROR", "REPOMIRROR_DEADLINE_MARGIN",
          "REPOMIRROR_QUEUE_URL", "REPOMIRROR_SKIP_UNCHANGED", "REPOMIRROR_GITHUB_TOKEN_FROM", "AWS_SESSION_TOKEN",
          "AWS_S3_REGION", "AWS_SDK_LOAD_CONFIG", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_STS_REGIONAL_ENDPOINTS",
          "AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "AWS_S3_USE_ARN_REGION", "AWS_DEFAULT_REGION", "AWS_CA_BUNDLE",
          "AWS_EXECUTION_ENV", "AWS_LAMBDA_FUNCTION_NAME"})
      setEnv(name, std::nullopt);
    setEnv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    setEnv("AWS_SECRET_ACCESS_KEY", "secret");
    setEnv("AWS_REGION", "us-east-1");
    setEnv("AWS_S3_BUCKET", "backups");
    setEnv("GITHUB_API_TOKEN", "tok");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? base::env::set(name, *value) : base::env::unset(name);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path("/tmp") / kOwner, ignored);
  }
  void setEnv(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) saved_[name] = base::env::lookup(name);
    value ? base::env::set(name, *value) : base::env::unset(name);
  }

  Result<std::optional<std::string>> start(Invocation invocation = {}) {
    const Process process{run_.stop, run_.transport, run_.client, run_.recording.world, run_.scratchRoot()};
    testing::internal::CaptureStdout();
    auto result = mirror::start(invocation, process);
    printed_ = testing::internal::GetCapturedStdout();
    return result;
  }
  static std::string url(std::string_view name) { return fmt::format("https://github.com/{}/{}", kOwner, name); }
  static testing_support::Scripted list(const std::vector<std::string>& urls) {
    return reply(200, {}, nlohmann::json({{"urls", urls}}).dump());
  }
  // The three answers of a repository mirrored in full.
  void pushMirrored(std::string_view name) {
    run_.transport.push(reply(
        302,
        {{"Location", fmt::format("https://codeload.github.com/{}/{}/legacy.zip/refs/heads/main", kOwner, name)}}));
    run_.transport.push(reply(200, {}, "PK"));
    run_.transport.push(reply(200, {{"ETag", "\"e\""}}));
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& sent : run_.transport.sent()) out.push_back(sent.method + " " + sent.url);
    return out;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  testing_support::TestRun run_;
  std::string printed_;
};

TEST_F(Start, MirrorsTheListFromTheBucketWithTheGivenClientAndToken) {
  run_.transport.push(list({url("a"), url("b")}));
  pushMirrored("a");
  run_.transport.push(reply(404));  // b's lookup
  const auto result = start();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(*result);  // "null"
  const auto asked = requests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], "GET https://backups.s3.amazonaws.com/config.json");
  EXPECT_EQ(asked[1], fmt::format("GET https://api.github.com/repos/{}/a/zipball", kOwner));
  EXPECT_EQ(asked[3].rfind(fmt::format("PUT https://backups.s3.amazonaws.com/{}/a/", kOwner), 0), 0u) << asked[3];
  EXPECT_EQ(run_.transport.sent()[1].headers.get("Authorization"), "Bearer tok");
  EXPECT_THAT(printed_, HasSubstr("GetArchiveLink returned error: "));

  // The same list failing its second repository, with the failure signal and the metrics line.
  setEnv("REPOMIRROR_FAIL_ON_ERROR", "true");
  setEnv("REPOMIRROR_METRICS", "emf");
  run_.transport.push(list({url("a"), url("b")}));
  pushMirrored("a");
  run_.transport.push(reply(404));
  const auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().type(), "MirrorIncomplete");
  EXPECT_EQ(failed.error().text(), "1 of 2 repositories not mirrored: " + url("b"));
  ASSERT_TRUE(printed_.ends_with("}\n")) << printed_;
  const std::string last = printed_.substr(printed_.rfind('\n', printed_.size() - 2) + 1);
  const auto metrics = nlohmann::json::parse(last);
  EXPECT_EQ(metrics["Mirrored"], 1);
  EXPECT_EQ(metrics["Failed"], 1);
}

TEST_F(Start, DecidesOnceWhetherEachRepositoryStarts) {
  // A bad setting: nothing is sent or printed.
  setEnv("REPOMIRROR_CONCURRENCY", "0");
  const auto invalid = start();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().type(), "InvalidSetting");
  EXPECT_TRUE(run_.transport.sent().empty());
  EXPECT_EQ(printed_, "");
  setEnv("REPOMIRROR_CONCURRENCY", std::nullopt);

  // The deadline near: the line, no lookup.
  setEnv("REPOMIRROR_DEADLINE_MARGIN", "60");
  run_.transport.push(list({url("a")}));
  const auto near = start({"", "", run_.recording.world.now() + std::chrono::seconds(30)});
  ASSERT_TRUE(near) << near.error().text();
  EXPECT_EQ(printed_, "not started, the invocation's deadline is near: " + url("a") + "\n");
  EXPECT_EQ(run_.transport.sent().size(), 1u);

  // The stop begun: nothing starts and nothing is said of it.
  setEnv("REPOMIRROR_DEADLINE_MARGIN", std::nullopt);
  run_.stop.stop(std::chrono::steady_clock::now());
  run_.transport.push(list({url("a"), url("b")}));
  const auto stopped = start();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(run_.transport.sent().size(), 2u);  // the two lists only
}

TEST_F(Start, AnSqsEventMakesAWorkerAndAnyOtherPayloadADispatcher) {
  setEnv("REPOMIRROR_QUEUE_URL", "https://sqs.us-east-1.amazonaws.com/123456789012/mirror");
  const nlohmann::json event = {{"Records",
                                 {{{"messageId", "m1"}, {"eventSource", "aws:sqs"}, {"body", url("a")}},
                                  {{"messageId", "m2"}, {"eventSource", "aws:sqs"}},
                                  {{"messageId", "m3"}, {"eventSource", "aws:sqs"}, {"body", url("c")}}}}};
  pushMirrored("a");
  run_.transport.push(reply(404));  // c's lookup
  const auto worked = start({event.dump(), "req-1", std::nullopt});
  ASSERT_TRUE(worked) << worked.error().text();
  EXPECT_EQ(*worked, R"({"batchItemFailures":[{"itemIdentifier":"m2"},{"itemIdentifier":"m3"}]})");
  EXPECT_EQ(printed_.rfind("the SQS message m2 has no body to mirror\n", 0), 0u) << printed_;
  EXPECT_EQ(run_.transport.sent().size(), 4u);  // no list is read

  run_.transport.push(list({url("a"), url("b")}));
  nlohmann::json queued = nlohmann::json::array();
  for (const auto& [id, name] : {std::pair{"0", "a"}, std::pair{"1", "b"}})
    queued.push_back({{"Id", id}, {"MessageId", "m"}, {"MD5OfMessageBody", base::hexLower(base::md5(url(name)))}});
  run_.transport.push(
      reply(200, {}, nlohmann::json({{"Successful", queued}, {"Failed", nlohmann::json::array()}}).dump()));
  const auto dispatched = start({"{}", "req-2", std::nullopt});
  ASSERT_TRUE(dispatched) << dispatched.error().text();
  EXPECT_FALSE(*dispatched);
  const auto sent = run_.transport.sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].url, "https://backups.s3.amazonaws.com/config.json");
  EXPECT_EQ(sent[5].headers.get("X-Amz-Target"), "AmazonSQS.SendMessageBatch");
  const auto entries = nlohmann::json::parse(sent[5].body)["Entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["MessageBody"], url("b"));

  // REPOMIRROR_FAIL_ON_ERROR leaves the worker's answer as it is: the records
  // that failed are named in it, not turned into a failed invocation.
  setEnv("REPOMIRROR_FAIL_ON_ERROR", "true");
  pushMirrored("a");
  run_.transport.push(reply(404));
  const auto strict = start({event.dump(), "req-3", std::nullopt});
  ASSERT_TRUE(strict) << strict.error().text();
  EXPECT_EQ(*strict, *worked);
}

}  // namespace
}  // namespace mirror
