/*
 * Uploads one scratch file to the bucket and then deletes it. The file is opened first and its
 * descriptor handed to a guard, which closes and unlinks it on each later way out. The uploader
 * receives that same open descriptor, and only its own failures are marked as in transfer.
 */
#include "mirror/repository/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "mirror/scratch.h"
#include "mirror/transcript.h"

namespace mirror {

namespace {

// Runs the clean-up once on every way out of uploadFile, an exception included.
class ScratchGuard {
 public:
  ScratchGuard(int fd, const std::string& scratch_path) : fd_(fd), scratch_path_(scratch_path) {}
  // A copy would close the same descriptor a second time.
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard() { cleanupScratchFile(fd_, scratch_path_); }

 private:
  int fd_;
  // Only a reference: the string must be declared before the guard, since locals are destroyed in
  // reverse order and the destructor still needs the path.
  const std::string& scratch_path_;
};

}  // namespace

void setPartSize(storage::UploadOptions& options) { options.part_size = kArchivePartSize; }

void cleanupScratchFile(int fd, const std::string& scratch_path) {
  (void)::close(fd);
  (void)::unlink(scratch_path.c_str());
}

std::expected<std::uint64_t, UploadFailure> uploadFile(std::string_view archive_name, const RunContext& context,
                                                       std::span<const storage::UploadOption> extra) {
  printText(fmt::format("开始上传文件： 文件名：{}\n", archive_name));
  const std::string scratch_path = scratchPath(context.scratch_root, archive_name);
  const int fd = ::open(scratch_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(UploadFailure{base::fileError("open", scratch_path, errno)});
  const ScratchGuard guard(fd, scratch_path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(UploadFailure{base::fileError("stat", scratch_path, errno)});

  storage::Uploader uploader(context.session, context.client, context.stop);
  const storage::UploadInput input{context.bucket, std::string(archive_name), fd, scratch_path};
  // The part size goes first, so an extra option that also sets it has the last word.
  std::vector<storage::UploadOption> options = {setPartSize};
  options.insert(options.end(), extra.begin(), extra.end());
  auto uploaded = uploader.upload(input, options);
  if (!uploaded) return std::unexpected(UploadFailure{std::move(uploaded).error(), true});
  // This is the size fstat gave before the transfer, not a count from the uploader.
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace mirror
