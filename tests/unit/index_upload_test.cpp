/*
 * Checks what uploadFile returns and prints when the archive does not exist, and that archiveStamp
 * writes a time point as local time.
 */
#include "upload.h"

#include <gtest/gtest.h>

#include "index.h"

namespace {

TEST(UploadFile, MissingScratchFileIsReturnedUnprintedAndNothingIsSent) {
  storage::SessionSettings settings;
  settings.credentials = {"AKIDEXAMPLE", "secret", ""};
  settings.region = "us-east-1";
  const storage::Session session(settings);
  // The name is relative; the expected error shows that it is looked up under /tmp, where this
  // owner's directory must not exist.
  const std::string archive = "e2e-missing-owner/repo/20210315-142530.zip";

  testing::internal::CaptureStdout();
  const Status uploaded = uploadFile(archive, session);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error().text(), "open /tmp/" + archive + ": no such file or directory");
  // Only the starting line is printed. The error is left to the caller.
  EXPECT_EQ(out, "开始上传文件： 文件名：" + archive + "\n");
}

TEST(ArchiveStamp, IsLocalTimeInFifteenCharacters) {
  using namespace std::chrono;
  const auto at = sys_days{2021y / March / 15} + 14h + 25min + 30s;
  // The test binary runs with the machine's TZ; compare with the C library's own reading.
  const std::time_t t = system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(archiveStamp(at), want);
  // Eight digits of date, a dash and six of time.
  EXPECT_EQ(archiveStamp(at).size(), 15u);
}

}  // namespace
