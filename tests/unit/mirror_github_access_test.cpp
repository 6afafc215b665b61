#include "mirror/run/github_access.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"

namespace mirror {
namespace {

constexpr const char* kVariables[] = {"REPOMIRROR_GITHUB_APP", "REPOMIRROR_GITHUB_APP_KEY_FROM", "GITHUB_API_TOKEN",
                                      "REPOMIRROR_GITHUB_TOKEN_FROM"};

class SignInSettings : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) base::env::unset(name);
  }
};

TEST(AppIdentity, ReadsClientIdAndInstallation) {
  const struct {
    std::string_view value;
    bool good;
  } kCases[] = {
      {"Iv23liAbCdEf0123:4242", true},
      {"Iv1.0123abcd:1", true},
      {"123456:9223372036854775807", true},  // the numeric App ID works too
      {"Iv1:", false},
      {":4242", false},
      {"Iv1", false},
      {"Iv1:0", false},
      {"Iv1:042", false},
      {"Iv1:42a", false},
      {"Iv1:-42", false},
      {"Iv1:12345678901234567890", false},
      {"Iv 1:42", false},
      {"Iv1\":42", false},
      {"Iv1:42:43", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto app = parseAppIdentity(c.value);
    ASSERT_EQ(bool(app), c.good) << (app ? "" : app.error().text());
    if (!c.good) {
      EXPECT_EQ(app.error().type(), "InvalidSetting");
      EXPECT_TRUE(app.error().text().starts_with("REPOMIRROR_GITHUB_APP: invalid value ")) << app.error().text();
    }
  }
  const auto app = parseAppIdentity("Iv1.0123abcd:4242");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->client_id, "Iv1.0123abcd");
  EXPECT_EQ(app->installation_id, "4242");
}

TEST_F(SignInSettings, AppNeedsItsKeyAndNoToken) {
  const struct {
    std::string_view name;
    std::vector<std::pair<const char*, const char*>> set;
    std::string_view error;  // "" for none
  } kCases[] = {
      {"none", {}, ""},
      {"both", {{"REPOMIRROR_GITHUB_APP", "Iv1:42"}, {"REPOMIRROR_GITHUB_APP_KEY_FROM", "ssm:/app/key"}}, ""},
      {"with an empty token",
       {{"REPOMIRROR_GITHUB_APP", "Iv1:42"},
        {"REPOMIRROR_GITHUB_APP_KEY_FROM", "ssm:/app/key"},
        {"GITHUB_API_TOKEN", ""}},
       ""},
      {"app alone",
       {{"REPOMIRROR_GITHUB_APP", "Iv1:42"}},
       "REPOMIRROR_GITHUB_APP and REPOMIRROR_GITHUB_APP_KEY_FROM go"},
      {"key alone", {{"REPOMIRROR_GITHUB_APP_KEY_FROM", "ssm:/app/key"}}, "and REPOMIRROR_GITHUB_APP_KEY_FROM go"},
      {"bad key source",
       {{"REPOMIRROR_GITHUB_APP", "Iv1:42"}, {"REPOMIRROR_GITHUB_APP_KEY_FROM", "ssm:/app/key#pem"}},
       R"(REPOMIRROR_GITHUB_APP_KEY_FROM: invalid value "ssm:/app/key#pem": want secretsmanager:)"},
      {"with a token",
       {{"REPOMIRROR_GITHUB_APP", "Iv1:42"},
        {"REPOMIRROR_GITHUB_APP_KEY_FROM", "ssm:/app/key"},
        {"GITHUB_API_TOKEN", "ghp_x"}},
       "REPOMIRROR_GITHUB_APP and GITHUB_API_TOKEN are both set"},
      {"with a token source",
       {{"REPOMIRROR_GITHUB_APP", "Iv1:42"},
        {"REPOMIRROR_GITHUB_APP_KEY_FROM", "ssm:/app/key"},
        {"REPOMIRROR_GITHUB_TOKEN_FROM", "ssm:/gh/token"}},
       "REPOMIRROR_GITHUB_APP and REPOMIRROR_GITHUB_TOKEN_FROM are both set"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const auto& [name, value] : c.set) base::env::set(name, value);
    const auto sign_in = signInFromEnv();
    if (c.error.empty()) {
      ASSERT_TRUE(sign_in) << sign_in.error().text();
      EXPECT_EQ(bool(sign_in->app), c.set.size() >= 2);
      EXPECT_FALSE(sign_in->token_source);
      if (sign_in->app) {
        EXPECT_EQ(sign_in->app->key_source.variable, "REPOMIRROR_GITHUB_APP_KEY_FROM");
        EXPECT_EQ(sign_in->app->key_source.id, "/app/key");
      }
      continue;
    }
    ASSERT_FALSE(sign_in);
    EXPECT_EQ(sign_in.error().type(), "InvalidSetting");
    EXPECT_NE(sign_in.error().text().find(c.error), std::string::npos) << sign_in.error().text();
    EXPECT_EQ(sign_in.error().text().find("ghp_x"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirror
