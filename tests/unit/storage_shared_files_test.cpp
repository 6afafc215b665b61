#include "storage/shared_files.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

#include "support/error_is.h"

namespace storage {
namespace {

using testing_support::ErrorIs;

TEST(SharedFilesParse, ReadsSectionsKeysAndComments) {
  const auto sections = parseIni(
      "# comment\n"
      "; another\n"
      "[default]\r\n"
      "Region = eu-west-1\n"
      "ca_bundle=/etc/ca.pem\n"
      "s3 =\n"
      "  max_concurrent_requests = 10\n"
      "\n"
      "[ profile dev ]\n"
      "region =   us-west-2  \n"
      "empty =\n"
      "[default]\n"
      "region = eu-central-1\n",
      "config");
  ASSERT_TRUE(sections) << sections.error().text();
  ASSERT_EQ(sections->size(), 2u);
  const Profile& def = sections->at("default");
  EXPECT_EQ(def.at("region"), "eu-central-1");  // a later section of the same name wins
  EXPECT_EQ(def.at("ca_bundle"), "/etc/ca.pem");
  EXPECT_EQ(def.at("s3"), "");
  EXPECT_FALSE(def.contains("max_concurrent_requests"));
  const Profile& dev = sections->at("profile dev");
  EXPECT_EQ(dev.at("region"), "us-west-2");
  EXPECT_EQ(dev.at("empty"), "");
}

TEST(SharedFilesParse, RefusesMalformedLines) {
  constexpr struct {
    std::string_view text, fragment;
  } kCases[] = {
      {"[default\nregion = x\n", "line 1: unclosed section header"},
      {"[]\n", "line 1: empty section name"},
      {"[default]\nregion x\n", "line 2: expected"},
      {"[default]\n= x\n", "line 2: missing key"},
      {"region = x\n", "line 1: setting outside of any section"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto sections = parseIni(c.text, "/home/u/.aws/config");
    ASSERT_FALSE(sections);
    EXPECT_THAT(sections, ErrorIs("SharedConfigError", "/home/u/.aws/config"));
    EXPECT_THAT(sections, ErrorIs("SharedConfigError", c.fragment));
  }
}

class SharedFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/shared_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(std::string_view name, std::string_view text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(SharedFileRead, NamesProfilesByFileKind) {
  const std::string text =
      "[default]\nregion = a\n[profile dev]\nregion = b\n[dev]\nregion = c\n[sso-session s]\nregion = d\n";
  const auto path = write("f", text);
  const auto config = readSharedFile(path, SharedFileKind::Config);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->find("default")->at("region"), "a");
  EXPECT_EQ((*config)->find("dev")->at("region"), "b");
  EXPECT_EQ((*config)->profiles.size(), 2u);
  const auto credentials = readSharedFile(path, SharedFileKind::Credentials);
  ASSERT_TRUE(credentials && *credentials);
  EXPECT_EQ((*credentials)->find("dev")->at("region"), "c");
  EXPECT_EQ((*credentials)->find("profile dev")->at("region"), "b");
  EXPECT_EQ((*credentials)->find("nobody"), nullptr);
}

TEST_F(SharedFileRead, SkipsMissingAndUnreadableFiles) {
  for (const auto& path : {dir_ / "missing", dir_}) {  // a directory cannot be read
    SCOPED_TRACE(path);
    const auto file = readSharedFile(path, SharedFileKind::Config);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_FALSE(*file);
  }
  const auto bad = readSharedFile(write("bad", "[default]\nnonsense\n"), SharedFileKind::Config);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, ErrorIs("SharedConfigError", "line 2"));
}

TEST(SharedFilesProfile, RefusesProfilesNoCredentialChainCanUse) {
  const auto holds = [](std::string_view name) { return name == "base"; };
  const struct {
    Profile profile;
    std::string_view fragment;  // "" when the profile is usable
  } kCases[] = {
      {{{"region", "x"}}, ""},
      {{{"role_arn", "arn:aws:iam::1:role/r"}, {"source_profile", "base"}}, ""},
      {{{"role_arn", "arn:aws:iam::1:role/r"}, {"credential_source", "Environment"}}, ""},
      {{{"role_arn", "arn:aws:iam::1:role/r"}, {"web_identity_token_file", "/t"}}, ""},
      {{{"role_arn", "arn:aws:iam::1:role/r"}}, "role_arn needs"},
      {{{"source_profile", "base"}, {"credential_source", "Environment"}}, "only one of"},
      {{{"role_arn", "r"}, {"source_profile", "ghost"}}, "source profile ghost does not exist"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fragment);
    const Status checked = checkProfile("dev", c.profile, holds);
    if (c.fragment.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked, ErrorIs("SharedConfigError", c.fragment));
  }
}

}  // namespace
}  // namespace storage
