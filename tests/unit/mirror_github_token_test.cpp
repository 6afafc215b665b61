#include "mirror/run/github_token.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/env.h"
#include "support/error_is.h"
#include "support/scripted_transport.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;
using testing_support::reply;

constexpr std::string_view kSecret = "ghp_s3cr3tT0ken";

TEST(GithubTokenSource, ParsesTheThreeFormsAndRefusesTheRest) {
  const struct {
    std::string_view value;
    TokenSource::Store store;
    std::string_view id;
    std::optional<std::string> key;
  } kGood[] = {
      {"secretsmanager:repomirror/github", TokenSource::Store::SecretsManager, "repomirror/github", std::nullopt},
      {"secretsmanager:arn:aws:secretsmanager:eu-west-1:123456789012:secret:gh-AbCdEf#token",
       TokenSource::Store::SecretsManager, "arn:aws:secretsmanager:eu-west-1:123456789012:secret:gh-AbCdEf", "token"},
      {"ssm:/repomirror/github-token", TokenSource::Store::ParameterStore, "/repomirror/github-token", std::nullopt},
  };
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.value);
    const auto source = parseTokenSource(c.value);
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(source->store, c.store);
    EXPECT_EQ(source->id, c.id);
    EXPECT_EQ(source->key, c.key);
    EXPECT_EQ(source->text, c.value);
  }
  for (const std::string_view bad : {"secretsmanager:", "secretsmanager:#k", "secretsmanager:s#", "ssm:", "ssm:n#k",
                                     "env:GITHUB_API_TOKEN", "SSM:n", "ghp_plaintoken", " ssm:n"}) {
    SCOPED_TRACE(bad);
    const auto source = parseTokenSource(bad);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().type(), "InvalidSetting");
    EXPECT_EQ(source.error().text(),
              fmt::format("REPOMIRROR_GITHUB_TOKEN_FROM: invalid value \"{}\": want secretsmanager:SECRET_ID, "
                          "secretsmanager:SECRET_ID#KEY or ssm:NAME",
                          bad));
  }
}

TEST(GithubTokenSource, ATokenInTwoPlacesIsAnError) {
  constexpr std::string_view kBoth = "REPOMIRROR_GITHUB_TOKEN_FROM and GITHUB_API_TOKEN are both set";
  // A blank value is a bad value, as for every other REPOMIRROR_* variable.
  constexpr std::string_view kBlank = "REPOMIRROR_GITHUB_TOKEN_FROM: invalid value \"\"";
  const struct {
    std::optional<std::string_view> from, plain;
    std::string_view error;  // "" when the setting is accepted
  } kCases[] = {
      {std::nullopt, "ghp_x", ""}, {"", "ghp_x", kBlank}, {"", std::nullopt, kBlank},
      {"ssm:n", std::nullopt, ""}, {"ssm:n", "", ""},     {"ssm:n", "ghp_x", kBoth},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.from.value_or("unset"), c.plain.value_or("unset")));
    c.from ? base::env::set(kTokenFromVariable, *c.from) : base::env::unset(kTokenFromVariable);
    c.plain ? base::env::set("GITHUB_API_TOKEN", *c.plain) : base::env::unset("GITHUB_API_TOKEN");
    const auto source = tokenSourceFromEnv();
    ASSERT_EQ(static_cast<bool>(source), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_THAT(source, ErrorIs("InvalidSetting", c.error));
      EXPECT_THAT(source.error().text(), Not(HasSubstr("ghp_x")));
    } else {
      EXPECT_EQ(source->has_value(), c.from.has_value());
    }
  }
  base::env::unset(kTokenFromVariable);
  base::env::unset("GITHUB_API_TOKEN");
}

TEST(GithubTokenCache, KeepsATokenForFiveMinutesByTheWorldsClock) {
  base::TimePoint now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
  const base::World world{.now = [&now] { return now; }, .sleep = {}, .jitter = {}, .trust_roots = {}};
  std::vector<Result<std::string>> answers = {"first", std::unexpected(base::makeError("E", "store down")), "second",
                                              "third", "fourth"};
  int reads = 0;
  const TokenCache::Reader read = [&](const TokenSource&) { return answers.at(reads++); };
  const TokenSource source = *parseTokenSource("ssm:n");
  TokenCache cache;

  const auto at = [&](std::chrono::seconds offset) {
    now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + offset;
    return cache.get(source, world, read);
  };
  EXPECT_EQ(at(0s), "first");
  EXPECT_EQ(at(4min + 59s), "first");  // within five minutes: not read again
  EXPECT_EQ(reads, 1);
  const auto failed = at(5min);  // five minutes on: read again; a failure is not kept
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "store down");
  EXPECT_EQ(at(5min + 1s), "second");
  EXPECT_EQ(at(9min), "second");
  EXPECT_EQ(at(4min), "third");  // the clock went back past the read: read again
  EXPECT_EQ(reads, 4);
  // Another source is kept apart.
  EXPECT_EQ(cache.get(*parseTokenSource("ssm:other"), world, read), "fourth");
  EXPECT_EQ(at(4min + 30s), "third");
}

// Concurrent invocations (the RPC channel, queue workers) share the process's
// cache: they wait for one read of the store, and all get its token.
TEST(GithubTokenCache, ConcurrentGetsWaitForOneRead) {
  const base::World world{.now = [] { return base::TimePoint{}; }, .sleep = {}, .jitter = {}, .trust_roots = {}};
  std::atomic<int> reads = 0;
  const TokenCache::Reader read = [&](const TokenSource&) -> Result<std::string> {
    ++reads;
    std::this_thread::sleep_for(20ms);  // the others arrive while the store is asked
    return "token";
  };
  const TokenSource source = *parseTokenSource("ssm:n");
  TokenCache cache;
  constexpr int kThreads = 8;
  std::vector<Result<std::string>> got(kThreads, std::unexpected(base::makeError("E", "not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = cache.get(source, world, read); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads, 1);
  for (const auto& token : got) EXPECT_EQ(token, "token");
}

// An invocation waiting for another's read of the store waits no later than
// its own bound, then fails as a store that did not answer in time.
TEST(GithubTokenCache, WaitsForAnotherReadNoLaterThanItsBound) {
  const base::World world = base::realWorld({});
  const TokenSource source = *parseTokenSource("ssm:n");
  TokenCache cache;
  std::atomic<bool> reading{false}, release{false};
  std::thread slow([&] {
    (void)cache.get(source, world, [&](const TokenSource&) -> Result<std::string> {
      reading = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return std::string("token");
    });
  });
  while (!reading) std::this_thread::sleep_for(1ms);
  const auto began = std::chrono::steady_clock::now();
  const auto waited = cache.get(
      source, world, [](const TokenSource&) -> Result<std::string> { return std::string("other"); },
      world.now() + 100ms);
  const auto took = std::chrono::steady_clock::now() - began;
  release = true;
  slow.join();
  EXPECT_THAT(waited, ErrorIs("TokenSourceError",
                              "REPOMIRROR_GITHUB_TOKEN_FROM=ssm:n: Parameter Store did not answer "
                              "in time: RequestError: send request failed"));
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(cache.get(source, world, {}, world.now() + 1s), "token");  // kept by the read that finished
}

// readToken against a scripted store.
class GithubTokenRead : public ::testing::Test {
 protected:
  Result<std::string> read(std::string_view from, testing_support::Scripted answer) {
    transport_.push(std::move(answer));
    storage::SessionSettings settings;
    settings.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    settings.region = "eu-west-1";
    return readToken(*parseTokenSource(from), storage::Session(std::move(settings), world_), http_);
  }
  static std::string secretString(std::string_view text) {
    return nlohmann::json({{"Name", "gh"}, {"SecretString", text}}).dump();
  }

  const base::World world_{.now = [] { return base::TimePoint{}; },
                           .sleep = [](std::chrono::nanoseconds) {},
                           .jitter = [] { return 0.0; },
                           .trust_roots = {}};
  testing_support::ScriptedTransport transport_;
  net::Client http_{transport_};
};

TEST_F(GithubTokenRead, TakesTheValueOfEachForm) {
  const std::string json_secret = nlohmann::json({{"token", kSecret}, {"user", "bot"}}).dump();
  const struct {
    std::string_view from;
    std::string body;
    std::string_view url, target;
  } kCases[] = {
      {"secretsmanager:gh", secretString(fmt::format("{}\n", kSecret)),
       "https://secretsmanager.eu-west-1.amazonaws.com/", "secretsmanager.GetSecretValue"},
      {"secretsmanager:gh#token", secretString(json_secret), "https://secretsmanager.eu-west-1.amazonaws.com/",
       "secretsmanager.GetSecretValue"},
      {"ssm:/gh/token",
       nlohmann::json({{"Parameter", {{"Name", "/gh/token"}, {"Type", "SecureString"}, {"Value", kSecret}}}}).dump(),
       "https://ssm.eu-west-1.amazonaws.com/", "AmazonSSM.GetParameter"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from);
    const auto token = read(c.from, reply(200, {}, c.body));
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, kSecret);
    const auto sent = transport_.sent().back();
    EXPECT_EQ(sent.url, c.url);
    EXPECT_EQ(sent.headers.get("X-Amz-Target"), c.target);
  }
  const auto sent = transport_.sent();
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json({{"SecretId", "gh"}}));
  EXPECT_EQ(nlohmann::json::parse(sent[2].body), nlohmann::json({{"Name", "/gh/token"}, {"WithDecryption", true}}));
}

TEST_F(GithubTokenRead, EachFailureNamesTheSourceAndNeverTheToken) {
  const std::string secret = std::string(kSecret);
  const struct {
    std::string_view from;
    testing_support::Scripted answer;
    std::string_view want;
  } kCases[] = {
      {"secretsmanager:gh",
       reply(400, {{"X-Amzn-RequestId", "req-1"}},
             R"({"__type":"ResourceNotFoundException","Message":"Secrets Manager can't find the specified secret."})"),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh: ResourceNotFoundException: Secrets Manager can't find the "
       "specified secret.\n\tstatus code: 400, request id: req-1"},
      {"ssm:/gh/token",
       reply(400, {{"X-Amzn-RequestId", "req-2"}},
             R"({"__type":"AccessDeniedException","message":"not authorized to perform ssm:GetParameter"})"),
       "REPOMIRROR_GITHUB_TOKEN_FROM=ssm:/gh/token: AccessDeniedException: not authorized to perform "
       "ssm:GetParameter\n\tstatus code: 400, request id: req-2"},
      {"secretsmanager:gh", reply(200, {}, R"({"Name":"gh","SecretBinary":"Z2hwX3MzY3IzdFQwa2Vu"})"),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh: the secret holds SecretBinary, not SecretString"},
      {"secretsmanager:gh#token", reply(200, {}, secretString(nlohmann::json({{"other", secret}}).dump())),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh#token: SecretString has no key \"token\""},
      {"secretsmanager:gh#token", reply(200, {}, secretString(nlohmann::json({{"token", {secret}}}).dump())),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh#token: the value of key \"token\" is not a string"},
      {"secretsmanager:gh#token", reply(200, {}, secretString(secret)),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh#token: SecretString is not a JSON object"},
      {"secretsmanager:gh", reply(200, {}, secretString(" \n")),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh: the token is empty"},
      {"ssm:n", reply(200, {}, R"({"Parameter":{"Name":"n","Value":""}})"),
       "REPOMIRROR_GITHUB_TOKEN_FROM=ssm:n: the token is empty"},
      {"secretsmanager:gh", reply(200, {}, secretString(secret + "\r\nX-Forged: 1")),
       "REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh: the token holds a control character"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    const auto token = read(c.from, c.answer);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), c.want);
    EXPECT_EQ(token.error().type(), "TokenSourceError");
    EXPECT_THAT(token.error().text(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace mirror
