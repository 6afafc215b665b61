/*
 * Checks how the process environment turns into the object fields sent with an archive. Each test
 * sets variables through base::env, calls readStorageSettings(), and passes the result with a
 * point in time to archiveFields(), or inspects the error instead. The environment outlives a
 * single test, so the fixture clears its variables on both sides of each one.
 */
#include "mirror/run/storage_settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/env.h"

namespace mirror {
namespace {

// A variable that a test here sets must be listed, or its value would leak into the tests that run
// after it.
constexpr const char* kNames[] = {"REPOMIRROR_STORAGE_CLASS", "REPOMIRROR_SSE",         "REPOMIRROR_TAGS",
                                  "REPOMIRROR_CHECKSUM",      "REPOMIRROR_OBJECT_LOCK", "REPOMIRROR_KEEP"};

class StorageSettingsTest : public ::testing::Test {
 protected:
  // Clearing beforehand matters too: a value exported in the shell that starts the tests would
  // otherwise reach the unset case.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kNames) base::env::unset(name);
  }
};

TEST_F(StorageSettingsTest, UnsetSendsNothingNew) {
  const auto settings = readStorageSettings();
  ASSERT_TRUE(settings) << settings.error().text();
  const storage::ObjectFields fields = archiveFields(*settings, std::chrono::system_clock::now());
  // Joining the strings lets one comparison cover all six fields.
  EXPECT_EQ(fields.storage_class + fields.server_side_encryption + fields.kms_key_id + fields.tagging +
                fields.lock_mode + fields.lock_retain_until,
            "");
  EXPECT_FALSE(fields.bucket_key);
  EXPECT_FALSE(fields.checksum);
  EXPECT_FALSE(settings->keep);
}

TEST_F(StorageSettingsTest, GoodValuesBecomeTheArchivesFields) {
  base::env::set("REPOMIRROR_STORAGE_CLASS", "DEEP_ARCHIVE");
  // The value splits after "aws:kms:"; the rest is the key id, which has colons of its own and
  // must come through whole.
  base::env::set("REPOMIRROR_SSE", "aws:kms:arn:aws:kms:eu-west-1:123456789012:key/1234abcd-12ab");
  // Tags are decoded and encoded again, not copied: the "+" in "cost+centre" is a blank on the way
  // in and "%20" on the way out, while "%2F" and "%C3%A9" come back as they were.
  base::env::set("REPOMIRROR_TAGS", "team=infra&cost+centre=4%2F2&empty=&%C3%A9t%C3%A9=%C3%A9");
  base::env::set("REPOMIRROR_CHECKSUM", "crc64nvme");
  // 36500 days and the 10000 below are the highest values accepted; the table of bad values holds
  // 36501 and 10001.
  base::env::set("REPOMIRROR_OBJECT_LOCK", "COMPLIANCE:36500");
  base::env::set("REPOMIRROR_KEEP", "10000");
  const auto settings = readStorageSettings();
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->keep, 10000);
  // 2027-01-01 04:05:06 UTC, locked for 36500 days.
  const auto stamp = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + std::chrono::hours{4} +
                     std::chrono::minutes{5} + std::chrono::seconds{6} + std::chrono::milliseconds{700};
  const storage::ObjectFields fields = archiveFields(*settings, stamp);
  EXPECT_EQ(fields.storage_class, "DEEP_ARCHIVE");
  EXPECT_EQ(fields.server_side_encryption, "aws:kms");
  EXPECT_EQ(fields.kms_key_id, "arn:aws:kms:eu-west-1:123456789012:key/1234abcd-12ab");
  EXPECT_TRUE(fields.bucket_key);
  EXPECT_EQ(fields.tagging, "team=infra&cost%20centre=4%2F2&empty=&%C3%A9t%C3%A9=%C3%A9");
  EXPECT_EQ(fields.checksum, storage::ChecksumAlgorithm::Crc64Nvme);
  EXPECT_EQ(fields.lock_mode, "COMPLIANCE");
  // 100 years from 2027-01-01 are 36524 days, as 2100 is no leap year, so 36500 days end 24 days
  // before 2127-01-01. The 700 ms of the stamp are dropped.
  EXPECT_EQ(fields.lock_retain_until, "2126-12-08T04:05:06Z");

  // Just these two variables change; the other four keep their values from above.
  base::env::set("REPOMIRROR_SSE", "AES256");
  base::env::set("REPOMIRROR_OBJECT_LOCK", "GOVERNANCE:1");
  const auto other = readStorageSettings();
  ASSERT_TRUE(other) << other.error().text();
  const storage::ObjectFields plain = archiveFields(*other, stamp);
  EXPECT_EQ(plain.server_side_encryption, "AES256");
  EXPECT_FALSE(plain.bucket_key);
  EXPECT_EQ(plain.lock_retain_until, "2027-01-02T04:05:06Z");
}

TEST_F(StorageSettingsTest, BadValuesFailNamingTheVariable) {
  // Eleven pairs, one over the limit of ten.
  const std::string many = "a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10&k=11";
  // One character over the 128 a key may have; the value below is likewise one over 256.
  const std::string long_key = std::string(129, 'k') + "=v";
  const std::string long_value = "k=" + std::string(257, 'v');
  // "AWS%3Ax" is refused for the aws: prefix, so that check sees the decoded key and ignores
  // letter case.
  const struct {
    const char* name;
    std::string value;
    std::string_view why;
  } kCases[] = {
      {"REPOMIRROR_STORAGE_CLASS", "standard", "want one of STANDARD, "},
      {"REPOMIRROR_STORAGE_CLASS", "", "want one of"},
      {"REPOMIRROR_SSE", "aws:kms:", "want AES256"},
      {"REPOMIRROR_SSE", "aws:kms:key id", "want AES256"},
      {"REPOMIRROR_SSE", "aes256", "want AES256"},
      {"REPOMIRROR_TAGS", many, "more than 10 tags"},
      {"REPOMIRROR_TAGS", "a=1&a=2", "tag key \"a\" is repeated"},
      {"REPOMIRROR_TAGS", "aws:x=1", "the aws: prefix"},
      {"REPOMIRROR_TAGS", "AWS%3Ax=1", "the aws: prefix"},
      {"REPOMIRROR_TAGS", "=v", "is not 1 to 128"},
      {"REPOMIRROR_TAGS", long_key, "is not 1 to 128"},
      {"REPOMIRROR_TAGS", long_value, "over 256"},
      {"REPOMIRROR_TAGS", "novalue", "has no \"=\""},
      {"REPOMIRROR_TAGS", "k=%zz", "bad %-escape"},
      {"REPOMIRROR_TAGS", "k=%4", "bad %-escape"},
      {"REPOMIRROR_TAGS", "k=%FF", "not UTF-8"},
      {"REPOMIRROR_TAGS", "k=a%0Ab", "a character S3 refuses"},
      {"REPOMIRROR_TAGS", "", "has no \"=\""},
      {"REPOMIRROR_CHECKSUM", "CRC32C", "want crc32c, crc64nvme or sha256"},
      {"REPOMIRROR_CHECKSUM", "md5", "want crc32c"},
      {"REPOMIRROR_OBJECT_LOCK", "COMPLIANCE:0", "DAYS from 1 to 36500"},
      {"REPOMIRROR_OBJECT_LOCK", "COMPLIANCE:36501", "DAYS from 1 to 36500"},
      {"REPOMIRROR_OBJECT_LOCK", "LEGAL:30", "want GOVERNANCE:DAYS"},
      {"REPOMIRROR_OBJECT_LOCK", "GOVERNANCE", "want GOVERNANCE:DAYS"},
      {"REPOMIRROR_OBJECT_LOCK", "GOVERNANCE:+5", "want GOVERNANCE:DAYS"},
      {"REPOMIRROR_KEEP", "0", "from 1 to 10000"},
      {"REPOMIRROR_KEEP", "10001", "from 1 to 10000"},
      {"REPOMIRROR_KEEP", " 2", "from 1 to 10000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Without this the bad value of an earlier row would still be set, and the error could name
    // that variable instead.
    clear();
    base::env::set(c.name, c.value);
    const auto settings = readStorageSettings();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().type(), "InvalidSetting");
    EXPECT_TRUE(settings.error().text().starts_with(std::string(c.name) + ": invalid value "))
        << settings.error().text();
    EXPECT_NE(settings.error().text().find(c.why), std::string::npos) << settings.error().text();
  }
}

}  // namespace
}  // namespace mirror
