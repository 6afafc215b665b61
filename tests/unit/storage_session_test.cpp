/*
 * These tests drive loadSessionSettings, credentialsFromEnv and createSession through the process
 * environment and a temporary home directory. The fixture saves and clears the AWS variables, each
 * test then sets variables or writes files, and only after that calls the code, because settings
 * are resolved at that call. One table covers how region, endpoint, ARN and CA bundle settings are
 * chosen or refused. The remaining tests create whole sessions with a world object whose CA
 * handler records PEM text in the fixture. The environment belongs to the whole process, so tests
 * in this binary must not run in parallel threads.
 */
#include "storage/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <optional>
#include <vector>

#include "base/env.h"
#include "support/error_is.h"

namespace storage {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;

// SetUp saves these variables, clearEnvironment unsets them and TearDown restores them. A test
// that sets a name outside this list must unset it itself, or the value stays for later tests.
// HOME is listed so that the real one comes back after it has pointed at the temporary directory.
constexpr std::string_view kVariables[] = {"AWS_S3_REGION",
                                           "AWS_REGION",
                                           "AWS_SDK_LOAD_CONFIG",
                                           "AWS_DEFAULT_REGION",
                                           "AWS_PROFILE",
                                           "AWS_DEFAULT_PROFILE",
                                           "AWS_SHARED_CREDENTIALS_FILE",
                                           "AWS_CONFIG_FILE",
                                           "AWS_CA_BUNDLE",
                                           "AWS_S3_US_EAST_1_REGIONAL_ENDPOINT",
                                           "AWS_S3_USE_ARN_REGION",
                                           "AWS_STS_REGIONAL_ENDPOINTS",
                                           "AWS_EXECUTION_ENV",
                                           "AWS_ACCESS_KEY_ID",
                                           "AWS_SECRET_ACCESS_KEY",
                                           "AWS_SESSION_TOKEN",
                                           "HOME"};

// Each test starts from an environment without any AWS setting and a HOME of
// its own (so ~/.aws of the machine is never read); the old values come back
// afterwards. Loaded CA bundles are recorded instead of reaching the HTTP client.
class SessionTest : public ::testing::Test {
 protected:
  // Saving comes first because clearEnvironment destroys the old values. If the directory cannot
  // be made, the assertion leaves SetUp early, but GoogleTest still runs TearDown, which then has
  // every saved value to put back.
  void SetUp() override {
    for (const auto name : kVariables) saved_.emplace_back(std::string(name), base::env::lookup(name));
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/session_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    // The .aws directory has to exist before write is used, since opening an output stream creates
    // a file but no parent directories.
    std::filesystem::create_directories(home_ / ".aws");
    clearEnvironment();
  }
  void TearDown() override {
    // An empty optional stands for a variable that was not set, which is different from one set to
    // empty text, so it is unset again and not set to "".
    for (const auto& [name, value] : saved_) value ? base::env::set(name, *value) : base::env::unset(name);
    std::filesystem::remove_all(home_);
  }
  // Brings variables and shared files back to the starting state. SetUp calls it once, and the
  // settings table calls it again before each row, so that one row's values cannot leak into the
  // next.
  void clearEnvironment() {
    for (const auto name : kVariables) base::env::unset(name);
    // This must follow the loop, which has just unset HOME along with the rest.
    base::env::set("HOME", home_.string());
    // Removing a file that does not exist is not an error for std::filesystem::remove, so rows
    // that wrote no files need no special handling.
    std::filesystem::remove(home_ / ".aws" / "config");
    std::filesystem::remove(home_ / ".aws" / "credentials");
  }
  // Replaces any earlier content of the file under home_ and returns its full path. The stream is
  // a temporary that closes at the end of its statement, so the text is on disk before the caller
  // goes on.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) {
    const auto path = home_ / relative;
    std::ofstream(path) << text;
    return path;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path home_;
  // PEM texts in the order they were handed over, including those the handler then refuses. Its
  // size therefore counts load attempts.
  std::vector<std::string> loaded_;
  // The lambda captures this and appends to loaded_, so a session must not load a bundle through
  // this world after the fixture is gone.
  const base::World world_ = base::realWorld([this](std::string_view pem) -> Status {
    loaded_.emplace_back(pem);
    // Looking for the marker is the whole check; the body is not decoded. That is why a
    // certificate holding just "MIIB" passes, while "not a certificate" fails.
    if (pem.find("BEGIN CERTIFICATE") == std::string_view::npos)
      return std::unexpected(base::makeError("CABundleError", "no usable certificate"));
    return base::ok();
  });
};

struct Env {
  std::string_view name, value;
};

constexpr std::string_view kBadConfig = "[default]\nthis is not a setting\n";

// One row of the table. Rows name only the fields they need, in declaration order as designated
// initializers require, and the rest keep the defaults below.
struct SettingsCase {
  std::string_view what = {};
  std::vector<Env> env = {};
  std::string_view configured_region = {};  // the AWS_S3_REGION text handed to the session
  std::string_view config = {};             // ~/.aws/config, "" for none
  std::string_view credentials = {};        // ~/.aws/credentials, "" for none
  // Expected outcome: an error (its type and a fragment of its text) or the settings.
  struct {
    // A non-empty text is what marks a row as expecting failure; a type without a text would be
    // treated as a success row.
    std::string_view type, text;
  } error = {};
  // The defaults from here on are checked too: a row that sets only us_east_1 also asserts an
  // empty region, no ARN region and no CA bundle.
  std::string_view region = {};
  UsEast1Endpoint us_east_1 = UsEast1Endpoint::Legacy;
  bool use_arn_region = false;
  std::string_view ca_bundle = {};
};

// Section names differ between the two files. With AWS_PROFILE=dev, the config file is searched
// for [profile dev], giving region b, while the credentials file is searched for [dev]. Its
// [profile dev] section does not match, so "wrong" is never chosen, and c from [default] is not
// used either. Where several sources give a region, the order is the configured one, AWS_REGION,
// then with load-config AWS_DEFAULT_REGION, the credentials file and the config file.
const SettingsCase kSettings[] = {
    {.what = "configured region first",
     .env = {{"AWS_REGION", "eu-west-1"}},
     .configured_region = "ap-south-1",
     .region = "ap-south-1"},
    {.what = "AWS_REGION when the configured region is empty",
     .env = {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "x"}},
     .region = "eu-west-1"},
    {.what = "AWS_DEFAULT_REGION ignored without load-config",
     .env = {{"AWS_DEFAULT_REGION", "eu-north-1"}},
     .region = ""},
    {.what = "AWS_DEFAULT_REGION with load-config",
     .env = {{"AWS_DEFAULT_REGION", "eu-north-1"}, {"AWS_SDK_LOAD_CONFIG", "true"}},
     .config = "[default]\nregion = us-west-1\n",
     .region = "eu-north-1"},
    {.what = "no region anywhere still makes a session", .region = ""},
    {.what = "profile region needs load-config",
     .config = "[default]\nregion = us-west-1\n",
     .credentials = "[default]\nregion = us-west-2\n",
     .region = ""},
    {.what = "credentials file wins over config",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}},
     .config = "[default]\nregion = us-west-1\n",
     .credentials = "[default]\nregion = us-west-2\n",
     .region = "us-west-2"},
    {.what = "config file alone",
     .env = {{"AWS_SDK_LOAD_CONFIG", "T"}},
     .config = "[default]\nregion = us-west-1\n",
     .region = "us-west-1"},
    {.what = "AWS_PROFILE selects [profile NAME] and [NAME]",
     .env = {{"AWS_SDK_LOAD_CONFIG", "True"}, {"AWS_PROFILE", "dev"}},
     .config = "[default]\nregion = a\n[profile dev]\nregion = b\nca_bundle = /c.pem\n",
     .credentials = "[default]\nregion = c\n[profile dev]\nregion = wrong\n",
     .region = "b",
     .ca_bundle = "/c.pem"},
    {.what = "AWS_DEFAULT_PROFILE with load-config",
     .env = {{"AWS_SDK_LOAD_CONFIG", "TRUE"}, {"AWS_DEFAULT_PROFILE", "dev"}},
     .credentials = "[default]\nregion = a\n[dev]\nregion = b\n",
     .region = "b"},
    {.what = "AWS_PROFILE wins over AWS_DEFAULT_PROFILE",
     .env = {{"AWS_SDK_LOAD_CONFIG", "t"}, {"AWS_PROFILE", "one"}, {"AWS_DEFAULT_PROFILE", "two"}},
     .credentials = "[one]\nregion = a\n[two]\nregion = b\n",
     .region = "a"},
    {.what = "AWS_DEFAULT_PROFILE ignored without load-config",
     .env = {{"AWS_DEFAULT_PROFILE", "dev"}},
     .credentials = kBadConfig,
     .region = ""},
    {.what = "load-config only for its true spellings",
     .env = {{"AWS_SDK_LOAD_CONFIG", "yes"}, {"AWS_DEFAULT_REGION", "x"}},
     .config = kBadConfig,
     .region = ""},
    {.what = "files named by variables",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"},
             {"AWS_CONFIG_FILE", "/nonexistent/config"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"}},
     .config = "[default]\nregion = a\n",
     .region = ""},
    {.what = "us-east-1 endpoint from the environment",
     .env = {{"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "Regional"}},
     .us_east_1 = UsEast1Endpoint::Regional},
    {.what = "us-east-1 endpoint from the profile",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}},
     .config = "[default]\ns3_us_east_1_regional_endpoint = regional\n",
     .us_east_1 = UsEast1Endpoint::Regional},
    {.what = "us-east-1 endpoint: environment over profile",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "LEGACY"}},
     .config = "[default]\ns3_us_east_1_regional_endpoint = regional\n",
     .us_east_1 = UsEast1Endpoint::Legacy},
    {.what = "us-east-1 endpoint: a bad profile value",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}},
     .config = "[default]\ns3_us_east_1_regional_endpoint = nearest\n",
     .error = {"SharedConfigError", "unable to resolve the value of S3UsEast1RegionalEndpoint for nearest"}},
    {.what = "ARN region TRUE accepted", .env = {{"AWS_S3_USE_ARN_REGION", "TRUE"}}, .use_arn_region = true},
    {.what = "ARN region false accepted", .env = {{"AWS_S3_USE_ARN_REGION", "False"}}, .use_arn_region = false},
    {.what = "ARN region yes refused",
     .env = {{"AWS_S3_USE_ARN_REGION", "yes"}},
     .error = {"EnvConfigError",
               "failed to load environment config, invalid value for environment variable, AWS_S3_USE_ARN_REGION=yes, "
               "need true or false"}},
    {.what = "us-east-1 endpoint refused",
     .env = {{"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "global"}},
     .error = {"EnvConfigError",
               "failed to load environment config, failed to load, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT from env config, "
               "unable to resolve the value of S3UsEast1RegionalEndpoint for global"}},
    {.what = "STS endpoint validated", .env = {{"AWS_STS_REGIONAL_ENDPOINTS", "Regional"}}},
    {.what = "STS endpoint refused",
     .env = {{"AWS_STS_REGIONAL_ENDPOINTS", "nope"}},
     .error = {"EnvConfigError",
               "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from env config, "
               "unable to resolve the value of STSRegionalEndpoint for nope"}},
    {.what = "malformed files ignored with no profile selected", .config = kBadConfig, .credentials = kBadConfig},
    {.what = "malformed credentials with AWS_PROFILE",
     .env = {{"AWS_PROFILE", "dev"}},
     .credentials = kBadConfig,
     .error = {"SharedConfigError", "line 2"}},
    {.what = "config not read without load-config", .env = {{"AWS_PROFILE", "dev"}}, .config = kBadConfig},
    {.what = "malformed config with load-config",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}},
     .config = kBadConfig,
     .error = {"SharedConfigError", "line 2"}},
    {.what = "a profile no file holds",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_PROFILE", "ghost"}},
     .config = "[default]\nregion = a\n",
     .region = ""},
    {.what = "an inconsistent profile",
     .env = {{"AWS_PROFILE", "dev"}},
     .credentials = "[dev]\nrole_arn = arn:aws:iam::1:role/r\n",
     .error = {"SharedConfigError", "role_arn needs"}},
    {.what = "AWS_CA_BUNDLE wins over the profile's",
     .env = {{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_CA_BUNDLE", "/env.pem"}},
     .config = "[default]\nca_bundle = /profile.pem\n",
     .ca_bundle = "/env.pem"},
    {.what = "profile ca_bundle needs load-config",
     .env = {{"AWS_PROFILE", "default"}},
     .credentials = "[default]\nca_bundle = /profile.pem\n",
     .ca_bundle = ""},
};

TEST_F(SessionTest, SettingsFollowEnvironmentAndSharedFiles) {
  for (const auto& c : kSettings) {
    SCOPED_TRACE(c.what);
    clearEnvironment();
    for (const auto& [name, value] : c.env) base::env::set(name, value);
    if (!c.config.empty()) write(".aws/config", c.config);
    if (!c.credentials.empty()) write(".aws/credentials", c.credentials);
    // This call only resolves settings and takes no world object, so bundle paths such as /c.pem
    // need not exist for a row to succeed.
    const auto settings = loadSessionSettings(Credentials{}, std::string(c.configured_region));
    if (!c.error.text.empty()) {
      // The streamed region is evaluated only when the assertion fails, which is exactly when
      // settings holds a value to read.
      ASSERT_FALSE(settings) << "region " << settings->region;
      EXPECT_THAT(settings, ErrorIs(c.error.type, c.error.text));
      continue;
    }
    // A failed ASSERT ends the test and leaves later rows unrun, whereas the EXPECT lines below
    // report and let the loop go on.
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->region, c.region);
    EXPECT_EQ(settings->us_east_1, c.us_east_1);
    EXPECT_EQ(settings->use_arn_region, c.use_arn_region);
    EXPECT_EQ(settings->ca_bundle, c.ca_bundle);
  }
}

// Values come from the environment byte for byte: the spaces around AKID survive, and an empty
// secret stays empty even though the credentials file offers FILE and load-config is on.
TEST_F(SessionTest, CredentialsAreTakenUnchanged) {
  base::env::set("AWS_ACCESS_KEY_ID", " AKID ");
  base::env::set("AWS_SECRET_ACCESS_KEY", "");
  base::env::set("AWS_ACCESS_KEY", "ignored");
  write(".aws/credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = FILE\n");
  base::env::set("AWS_SDK_LOAD_CONFIG", "1");
  const Credentials credentials = credentialsFromEnv();
  // TearDown does not know this name, so it is removed here, ahead of the first ASSERT that could
  // leave the test early.
  base::env::unset("AWS_ACCESS_KEY");
  EXPECT_EQ(credentials.access_key_id, " AKID ");
  EXPECT_EQ(credentials.secret_access_key, "");
  EXPECT_EQ(credentials.session_token, "");
  const auto session = createSession(credentials, "eu-west-1", world_);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->credentials().access_key_id, " AKID ");
  EXPECT_EQ(session->credentials().secret_access_key, "");
  EXPECT_EQ(session->region(), "eu-west-1");
}

TEST_F(SessionTest, UserAgentNamesClientAndExecutionEnvironment) {
  auto session = createSession(Credentials{}, "eu-west-1", world_);
  ASSERT_TRUE(session) << session.error().text();
  // AWS_EXECUTION_ENV was cleared by SetUp, so this is the text without a suffix and serves as the
  // base for the last comparison.
  const std::string plain = session->userAgent();
  EXPECT_TRUE(plain.starts_with("repomirror-s3/")) << plain;
  EXPECT_THAT(plain, HasSubstr(" (gcc "));
  EXPECT_TRUE(plain.ends_with("; linux; amd64)")) << plain;
  base::env::set("AWS_EXECUTION_ENV", "AWS_Lambda_provided.al2023");
  session = createSession(Credentials{}, "eu-west-1", world_);
  ASSERT_TRUE(session) << session.error().text();
  // Comparing the full string shows that the variable adds one space-separated part after the
  // closing parenthesis and changes nothing before it.
  EXPECT_EQ(session->userAgent(), plain + " exec-env/AWS_Lambda_provided.al2023");
}

TEST_F(SessionTest, CaBundleIsLoadedAtEveryCreation) {
  const auto pem = write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  base::env::set("AWS_CA_BUNDLE", pem.string());
  // Two rounds with the same path must give two recorded loads; a bundle cached after the first
  // session would leave loaded_ at one.
  for (int i = 0; i < 2; ++i) {
    const auto session = createSession(Credentials{}, "eu-west-1", world_);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->settings().ca_bundle, pem.string());
  }
  // This has to be an ASSERT because the next line indexes element 1.
  ASSERT_EQ(loaded_.size(), 2u);
  EXPECT_THAT(loaded_[1], HasSubstr("BEGIN CERTIFICATE"));

  // The profile's ca_bundle is loaded the same way.
  base::env::unset("AWS_CA_BUNDLE");
  // A ca_bundle in a profile counts only with load-config on, and the environment variable had to
  // go first because it would win.
  base::env::set("AWS_SDK_LOAD_CONFIG", "1");
  write(".aws/config", "[default]\nca_bundle = " + pem.string() + "\n");
  EXPECT_TRUE(createSession(Credentials{}, "eu-west-1", world_));
  // Two loads from the loop plus one from the profile make three.
  EXPECT_EQ(loaded_.size(), 3u);
}

TEST_F(SessionTest, CaBundleFailuresHaveTheirOwnTexts) {
  const auto missing = home_ / "missing.pem";
  const auto garbage = write("garbage.pem", "not a certificate\n");
  // Each path fails at a later stage than the one before. The missing file cannot be opened; the
  // directory opens on Linux but cannot be read; the garbage file is read in full and then refused
  // by the handler in world_ for lacking the marker.
  const struct {
    std::filesystem::path path;
    std::string text;
  } kCases[] = {
      {missing, "LoadCustomCABundleError: failed to open custom CA bundle PEM file\ncaused by: open " +
                    missing.string() + ": no such file or directory"},
      {home_, "LoadCustomCABundleError: failed to read custom CA bundle PEM file"},  // a directory
      {garbage, "LoadCustomCABundleError: failed to load custom CA bundle PEM file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    base::env::set("AWS_CA_BUNDLE", c.path.string());
    const auto session = createSession(Credentials{}, "eu-west-1", world_);
    ASSERT_FALSE(session);
    // The texts are compared whole, so the cause must appear for the missing file and must not
    // appear for the other two.
    EXPECT_EQ(session.error().text(), c.text);
  }
}

}  // namespace
}  // namespace storage
