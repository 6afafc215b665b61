#include "mirror/run/settings.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "support/error_is.h"

namespace mirror {
namespace {

using testing_support::ErrorIs;

constexpr const char* kNames[] = {"REPOMIRROR_CONCURRENCY",     "REPOMIRROR_METRICS",      "REPOMIRROR_FAIL_ON_ERROR",
                                  "REPOMIRROR_DEADLINE_MARGIN", "REPOMIRROR_QUEUE_URL",    "REPOMIRROR_SKIP_UNCHANGED",
                                  "REPOMIRROR_FORMATS",         "REPOMIRROR_BUNDLE_CHAIN", "REPOMIRROR_RATE_LIMIT",
                                  "REPOMIRROR_STREAM",          "REPOMIRROR_GITHUB_URL"};

class RunSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kNames) base::env::unset(name);
  }
};

TEST_F(RunSettingsTest, UnsetKeepsTodaysRun) {
  const auto settings = readRunSettings();
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->concurrency, 1);
  EXPECT_FALSE(settings->emf_metrics);
  EXPECT_FALSE(settings->fail_on_error);
  EXPECT_FALSE(settings->deadline_margin);
  EXPECT_FALSE(settings->queue);
  EXPECT_FALSE(settings->skip_unchanged);
  EXPECT_EQ(settings->formats, (Formats{true, false}));
  EXPECT_EQ(settings->bundle_chain, 0);
  EXPECT_EQ(settings->rate_limit, RateLimit::Fail);
  EXPECT_FALSE(settings->stream);
  EXPECT_EQ(settings->github.api.toString(), "https://api.github.com/");
  EXPECT_FALSE(settings->github.named);
}

TEST_F(RunSettingsTest, ReadsFormatsAndTheBundleChain) {
  const struct {
    const char* value;
    Formats want;
  } kFormats[] = {
      {"zip", {true, false}}, {"bundle", {false, true}}, {"zip,bundle", {true, true}}, {"bundle,zip", {true, true}}};
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.value);
    base::env::set("REPOMIRROR_FORMATS", c.value);
    const auto settings = readRunSettings();
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->formats, c.want);
  }
  for (const int chain : {1, 1000}) {
    base::env::set("REPOMIRROR_BUNDLE_CHAIN", std::to_string(chain));
    const auto settings = readRunSettings();
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->bundle_chain, chain);
  }
}

TEST_F(RunSettingsTest, ReadsGoodValues) {
  base::env::set("REPOMIRROR_CONCURRENCY", "32");
  base::env::set("REPOMIRROR_METRICS", "emf");
  base::env::set("REPOMIRROR_FAIL_ON_ERROR", "true");
  base::env::set("REPOMIRROR_DEADLINE_MARGIN", "0");
  base::env::set("REPOMIRROR_QUEUE_URL", "https://sqs.eu-west-1.amazonaws.com/123456789012/mirror.fifo");
  base::env::set("REPOMIRROR_SKIP_UNCHANGED", "true");
  base::env::set("REPOMIRROR_RATE_LIMIT", "wait");
  base::env::set("REPOMIRROR_STREAM", "true");
  base::env::set("REPOMIRROR_GITHUB_URL", "https://ghe.example.com");
  const auto settings = readRunSettings();
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->concurrency, 32);
  EXPECT_TRUE(settings->emf_metrics);
  EXPECT_TRUE(settings->fail_on_error);
  EXPECT_EQ(settings->deadline_margin, std::chrono::seconds(0));
  ASSERT_TRUE(settings->queue);
  EXPECT_EQ(settings->queue->region, "eu-west-1");
  EXPECT_TRUE(settings->queue->fifo);
  EXPECT_TRUE(settings->skip_unchanged);
  EXPECT_EQ(settings->rate_limit, RateLimit::Wait);
  EXPECT_TRUE(settings->stream);
  EXPECT_EQ(settings->github.api.toString(), "https://ghe.example.com/api/v3/");
  EXPECT_EQ(settings->github.web, "ghe.example.com");

  base::env::set("REPOMIRROR_CONCURRENCY", "1");
  base::env::set("REPOMIRROR_FAIL_ON_ERROR", "false");
  base::env::set("REPOMIRROR_DEADLINE_MARGIN", "900");
  base::env::set("REPOMIRROR_SKIP_UNCHANGED", "false");
  base::env::set("REPOMIRROR_RATE_LIMIT", "fail");
  base::env::set("REPOMIRROR_STREAM", "false");
  const auto other = readRunSettings();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->concurrency, 1);
  EXPECT_FALSE(other->fail_on_error);
  EXPECT_EQ(other->deadline_margin, std::chrono::seconds(900));
  EXPECT_FALSE(other->skip_unchanged);
  EXPECT_EQ(other->rate_limit, RateLimit::Fail);
  EXPECT_FALSE(other->stream);
}

TEST_F(RunSettingsTest, RefusesOtherValuesNamingTheVariableAndValue) {
  const struct {
    const char* name;
    const char* value;
    std::string_view want;
  } kCases[] = {
      {"REPOMIRROR_CONCURRENCY", "", R"(REPOMIRROR_CONCURRENCY: invalid value "": want a whole number from 1 to 32)"},
      {"REPOMIRROR_CONCURRENCY", "0", R"(REPOMIRROR_CONCURRENCY: invalid value "0")"},
      {"REPOMIRROR_CONCURRENCY", "33", R"(REPOMIRROR_CONCURRENCY: invalid value "33")"},
      {"REPOMIRROR_CONCURRENCY", "8x", R"(REPOMIRROR_CONCURRENCY: invalid value "8x")"},
      {"REPOMIRROR_CONCURRENCY", " 8", R"(REPOMIRROR_CONCURRENCY: invalid value " 8")"},
      {"REPOMIRROR_CONCURRENCY", "+8", R"(REPOMIRROR_CONCURRENCY: invalid value "+8")"},
      {"REPOMIRROR_CONCURRENCY", "99999999999999999999", R"(invalid value "99999999999999999999")"},
      {"REPOMIRROR_METRICS", "", R"(REPOMIRROR_METRICS: invalid value "": want emf)"},
      {"REPOMIRROR_METRICS", "EMF", R"(REPOMIRROR_METRICS: invalid value "EMF")"},
      {"REPOMIRROR_FAIL_ON_ERROR", "1", R"(REPOMIRROR_FAIL_ON_ERROR: invalid value "1": want true or false)"},
      {"REPOMIRROR_FAIL_ON_ERROR", "TRUE", R"(REPOMIRROR_FAIL_ON_ERROR: invalid value "TRUE")"},
      {"REPOMIRROR_DEADLINE_MARGIN", "-1", R"(REPOMIRROR_DEADLINE_MARGIN: invalid value "-1")"},
      {"REPOMIRROR_DEADLINE_MARGIN", "901", R"(REPOMIRROR_DEADLINE_MARGIN: invalid value "901")"},
      {"REPOMIRROR_DEADLINE_MARGIN", "1.5", R"(REPOMIRROR_DEADLINE_MARGIN: invalid value "1.5")"},
      {"REPOMIRROR_DEADLINE_MARGIN", "30s", R"(REPOMIRROR_DEADLINE_MARGIN: invalid value "30s")"},
      {"REPOMIRROR_QUEUE_URL", "", R"(REPOMIRROR_QUEUE_URL: invalid value "": )"},
      {"REPOMIRROR_QUEUE_URL", "http://127.0.0.1:9324/123456789012/mirror", "the scheme is not https"},
      {"REPOMIRROR_QUEUE_URL", "https://sqs.eu-west-1.amazonaws.com/1234/mirror", "the account is not 12 digits"},
      {"REPOMIRROR_SKIP_UNCHANGED", "", R"(REPOMIRROR_SKIP_UNCHANGED: invalid value "": want true or false)"},
      {"REPOMIRROR_SKIP_UNCHANGED", "yes", R"(REPOMIRROR_SKIP_UNCHANGED: invalid value "yes")"},
      {"REPOMIRROR_SKIP_UNCHANGED", "True", R"(REPOMIRROR_SKIP_UNCHANGED: invalid value "True")"},
      {"REPOMIRROR_FORMATS", "", R"(REPOMIRROR_FORMATS: invalid value "": want zip, bundle or zip,bundle)"},
      {"REPOMIRROR_FORMATS", "tar", R"(REPOMIRROR_FORMATS: invalid value "tar")"},
      {"REPOMIRROR_FORMATS", "zip,", R"(REPOMIRROR_FORMATS: invalid value "zip,")"},
      {"REPOMIRROR_FORMATS", "zip,zip", R"(REPOMIRROR_FORMATS: invalid value "zip,zip")"},
      {"REPOMIRROR_FORMATS", "zip, bundle", R"(REPOMIRROR_FORMATS: invalid value "zip, bundle")"},
      {"REPOMIRROR_FORMATS", "Bundle", R"(REPOMIRROR_FORMATS: invalid value "Bundle")"},
      {"REPOMIRROR_BUNDLE_CHAIN", "0",
       R"(REPOMIRROR_BUNDLE_CHAIN: invalid value "0": want a whole number from 1 to 1000)"},
      {"REPOMIRROR_BUNDLE_CHAIN", "1001", R"(REPOMIRROR_BUNDLE_CHAIN: invalid value "1001")"},
      {"REPOMIRROR_BUNDLE_CHAIN", "", R"(REPOMIRROR_BUNDLE_CHAIN: invalid value "")"},
      {"REPOMIRROR_RATE_LIMIT", "", R"(REPOMIRROR_RATE_LIMIT: invalid value "": want wait or fail)"},
      {"REPOMIRROR_RATE_LIMIT", "Wait", R"(REPOMIRROR_RATE_LIMIT: invalid value "Wait": want wait or fail)"},
      {"REPOMIRROR_STREAM", "", R"(REPOMIRROR_STREAM: invalid value "": want true or false)"},
      {"REPOMIRROR_STREAM", "1", R"(REPOMIRROR_STREAM: invalid value "1": want true or false)"},
      {"REPOMIRROR_GITHUB_URL", "", R"(REPOMIRROR_GITHUB_URL: invalid value "": want an https:// URL)"},
      {"REPOMIRROR_GITHUB_URL", "http://ghe.example.com", R"(invalid value "http://ghe.example.com": want an https)"},
      {"REPOMIRROR_GITHUB_URL", "https://ghe.example.com/api/v3", "want no path"},
      {"REPOMIRROR_GITHUB_URL", "https://x:pw@ghe.example.com",
       R"(invalid value "https://x:REDACTED@ghe.example.com": want no user information)"},
      {"REPOMIRROR_GITHUB_URL", "https://ghe.example.com:70000", "want a port from 1 to 65535"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    clear();
    base::env::set(c.name, c.value);
    const auto settings = readRunSettings();
    ASSERT_FALSE(settings);
    EXPECT_THAT(settings, ErrorIs("InvalidSetting", c.want));
  }
}

// A URL's credentials in a bad setting never reach the error, which quotes
// the value and may quote it again in its reason.
TEST_F(RunSettingsTest, ShowsNoCredentialsOfAUrlInItsError) {
  const struct {
    const char* value;
    std::string_view want;
  } kCases[] = {
      {"https://u:PW@sqs.eu-west-1.amazonaws.com/123456789012/mirror",
       R"(REPOMIRROR_QUEUE_URL: invalid value "https://u:REDACTED@sqs.eu-west-1)"},
      {"https://ghp_s3cr3t@sqs.eu-west-1.amazonaws.com/123456789012/mirror",
       R"(REPOMIRROR_QUEUE_URL: invalid value "https://REDACTED@sqs.eu-west-1)"},
      {"https://u:PW@sqs.eu-west-1.amazonaws.com/1234/mirror",
       R"(REPOMIRROR_QUEUE_URL: invalid value "https://u:REDACTED@sqs.eu-west-1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    clear();
    base::env::set("REPOMIRROR_QUEUE_URL", c.value);
    const auto settings = readRunSettings();
    ASSERT_FALSE(settings);
    EXPECT_THAT(settings, ErrorIs("InvalidSetting", c.want));
    EXPECT_THAT(settings.error().text(), testing::Not(testing::HasSubstr("PW")));
    EXPECT_THAT(settings.error().text(), testing::Not(testing::HasSubstr("s3cr3t")));
  }
}

}  // namespace
}  // namespace mirror
