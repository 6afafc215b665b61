#include "mirror/incremental/archive_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace mirror {
namespace {

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

// An end-of-central-directory record for an empty archive with comment.
std::string endRecord(std::string_view comment) {
  std::string record("PK\x05\x06", 4);
  record += std::string(16, '\0');
  record += static_cast<char>(comment.size() & 0xff);
  record += static_cast<char>(comment.size() >> 8);
  record += comment;
  return record;
}

class ZipComment : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zip-comment-test-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
  std::string path_;
};

TEST_F(ZipComment, FullCommitIdFromTheEndRecordOnly) {
  const std::string entries = "PK\x03\x04 entries and central directory ";
  const struct {
    std::string_view what;
    std::string bytes;
    std::optional<std::string> want;
  } kCases[] = {
      {"GitHub's zipball", entries + endRecord(kCommit), std::string(kCommit)},
      {"only the end record", endRecord(kCommit), std::string(kCommit)},
      // A signature inside the comment is not the record: the length must reach the end.
      {"signature in the comment", entries + endRecord(std::string(kCommit)), std::string(kCommit)},
      {"comment that is no id", entries + endRecord("made by hand"), std::nullopt},
      {"short id", entries + endRecord(kCommit.substr(0, 7)), std::nullopt},
      {"no comment", entries + endRecord(""), std::nullopt},
      {"bytes after the record", entries + endRecord(kCommit) + "x", std::nullopt},
      {"not a zip file", std::string(5000, 'x'), std::nullopt},
      {"empty file", "", std::nullopt},
      {"cut record", endRecord(kCommit).substr(0, 30), std::nullopt},
      {"long comment", entries + std::string(70000, 'y') + endRecord(std::string(65535, 'z')), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    write(c.bytes);
    EXPECT_EQ(zipCommentCommit(path_), c.want);
  }
  // The record found from the back is the one whose comment reaches the end.
  write(entries + endRecord("PK\x05\x06") + endRecord(kCommit));
  EXPECT_EQ(zipCommentCommit(path_), std::string(kCommit));
  EXPECT_EQ(zipCommentCommit("/nonexistent/archive.zip"), std::nullopt);
}

TEST(ArchiveCommit, ShortIdFromTheDispositionFileName) {
  const struct {
    std::string_view header;
    std::optional<std::string> want;
  } kCases[] = {
      {"attachment; filename=octo-hello-world-0a1b2c3.zip", "0a1b2c3"},
      {R"(attachment; filename="octo-hello-0a1b2c3.zip")", "0a1b2c3"},
      {"attachment; filename=octo-hello-0a1b2c3.zip; size=1", "0a1b2c3"},
      {"attachment; filename=octo-hello-main.zip", std::nullopt},
      {"attachment; filename=octo-hello-0a1b2c.zip", std::nullopt},  // 6 digits
      {"attachment; filename=octo-hello-0A1B2C3.zip", std::nullopt},
      {"attachment; filename=0a1b2c3.zip", std::nullopt},
      {"attachment; filename=octo-hello-0a1b2c3.tar.gz", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(dispositionShortCommit(c.header), c.want);
  }
}

TEST(ArchiveCommit, CommentFirstThenTheShortIdWidenedByTheQueriedHead) {
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  const std::optional<std::string> none;
  EXPECT_EQ(archiveCommit(other, "0123456", kCommit), other);  // the archive says so
  EXPECT_EQ(archiveCommit(none, "0123456", kCommit), std::string(kCommit));
  EXPECT_EQ(archiveCommit(none, "fedcba9", kCommit), "fedcba9");  // the head moved meanwhile
  EXPECT_EQ(archiveCommit(none, "0123456", ""), "0123456");
  EXPECT_EQ(archiveCommit(none, none, kCommit), none);
}

}  // namespace
}  // namespace mirror
