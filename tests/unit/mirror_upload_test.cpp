#include "mirror/repository/upload.h"

#include <gtest/gtest.h>

namespace mirror {
namespace {

TEST(UploadFile, MissingScratchFileIsReturnedUnprintedAndNothingIsSent) {
  storage::SessionSettings settings;
  settings.credentials = {"AKIDEXAMPLE", "secret", ""};
  settings.region = "us-east-1";
  const storage::Session session(settings);
  const std::string archive = "e2e-missing-owner/repo/20210315-142530.zip";

  testing::internal::CaptureStdout();
  const auto uploaded = uploadFile(archive, session);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error().text(), "open /tmp/" + archive + ": no such file or directory");
  EXPECT_EQ(out, "开始上传文件： 文件名：" + archive + "\n");
}

}  // namespace
}  // namespace mirror
