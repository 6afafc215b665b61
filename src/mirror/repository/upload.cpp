#include "mirror/repository/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "mirror/scratch.h"
#include "mirror/transcript.h"

namespace mirror {

namespace {

// Runs the clean-up once on every way out of uploadFile, an exception included.
class ScratchGuard {
 public:
  ScratchGuard(int fd, std::string_view archive_name) : fd_(fd), archive_name_(archive_name) {}
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard() { cleanupScratchFile(fd_, archive_name_); }

 private:
  int fd_;
  std::string_view archive_name_;
};

}  // namespace

void setPartSize(storage::UploadOptions& options) { options.part_size = kArchivePartSize; }

void cleanupScratchFile(int fd, std::string_view archive_name) {
  (void)::close(fd);
  (void)::unlink(scratchPath(archive_name).c_str());
}

Result<std::uint64_t> uploadFile(std::string_view archive_name, const storage::Session& session,
                                 std::span<const storage::UploadOption> extra) {
  printText(fmt::format("开始上传文件： 文件名：{}\n", archive_name));
  const std::string scratch_path = scratchPath(archive_name);
  const int fd = ::open(scratch_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::fileError("open", scratch_path, errno));
  const ScratchGuard guard(fd, archive_name);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(base::fileError("stat", scratch_path, errno));

  storage::Uploader uploader(session);
  const storage::UploadInput input{base::env::get("AWS_S3_BUCKET"), std::string(archive_name), fd, scratch_path};
  std::vector<storage::UploadOption> options = {setPartSize};
  options.insert(options.end(), extra.begin(), extra.end());
  auto uploaded = uploader.upload(input, options);
  if (!uploaded) {
    printLine(uploaded.error().text());
    return std::unexpected(uploaded.error());
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace mirror
