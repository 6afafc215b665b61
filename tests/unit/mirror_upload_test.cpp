/*
 * Checks that uploadFile() hands back a failed open of the scratch file as an error, with just its
 * start line printed and no request reaching the transport.
 */
#include "mirror/repository/upload.h"

#include <gtest/gtest.h>

#include "support/test_run.h"

namespace mirror {
namespace {

TEST(UploadFile, MissingScratchFileIsReturnedUnprintedAndNothingIsSent) {
  testing_support::TestRun run;
  const std::string archive = "e2e-missing-owner/repo/20210315-142530.zip";

  testing::internal::CaptureStdout();
  const auto uploaded = uploadFile(archive, run.context());
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(uploaded.has_value());
  // The open failed before any transfer began.
  EXPECT_FALSE(uploaded.error().in_transfer);
  EXPECT_EQ(uploaded.error().error.text(), "open " + run.scratchRoot() + archive + ": no such file or directory");
  EXPECT_EQ(out, "开始上传文件： 文件名：" + archive + "\n");
  EXPECT_TRUE(run.transport.sent().empty());
}

}  // namespace
}  // namespace mirror
