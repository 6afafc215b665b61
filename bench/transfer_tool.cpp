// The transfer paths of the function, one per run, for bench/bench_transfer.py.
// Configured by the environment like the function (credentials, AWS_S3_REGION,
// AWS_CA_BUNDLE, HTTPS_PROXY): the storage session is created first in every
// mode, so the CA bundle governs the download modes too.
//
//   transfer_tool getobject BUCKET KEY          GetObject, the body streamed and dropped
//   transfer_tool download URL SCRATCH          downloadFile: streamed into a temporary
//                                               that is renamed over SCRATCH
//   transfer_tool download-in-memory URL SCRATCH
//                                               the whole body held in memory, then
//                                               written (the design streaming replaced)
//   transfer_tool upload BUCKET KEY FILE        the upload manager with the run's 10 MiB parts
//   transfer_tool digest FILE WINDOWS           MD5 and SHA-256 in one pass over the first
//                                               WINDOWS 10 MiB windows, read as the upload
//                                               manager reads them, on one thread
//   transfer_tool send BUCKET KEY FILE WINDOWS  UploadPart of each of the first WINDOWS
//                                               10 MiB windows in turn on one connection,
//                                               not digested (the payload left unsigned)
//
// Prints "bytes=N seconds=S" for the work itself (start-up excluded); exit
// status 1 with the error's text on standard error when it fails, 2 for a
// wrong usage or a session that cannot be created.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/stop.h"
#include "mirror/repository/download.h"
#include "mirror/repository/upload.h"
#include "net/http.h"
#include "storage/s3_client.h"
#include "storage/session.h"
#include "storage/uploader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Read size of the digest pass: the upload manager's.
constexpr std::size_t kReadChunk = 256 * 1024;

int fail(const base::Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}

int done(std::uint64_t bytes, Clock::time_point started) {
  const std::chrono::duration<double> took = Clock::now() - started;
  std::printf("bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bytes), took.count());
  return 0;
}

class CountingSink final : public net::ResponseSink {
 public:
  Result<Read> begin(const net::Response&) override { return Read::Body; }
  Status write(std::string_view chunk) override {
    bytes_ += chunk.size();
    return base::ok();
  }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// A range of a file as a request body, read with pread.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
};

Result<OpenFile> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::fileError("open", path, errno));
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(base::fileError("seek", path, errno));
  return OpenFile{fd, static_cast<std::uint64_t>(end)};
}

Status writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::fileError("open", path, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::fileError("write", path, err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(base::fileError("write", path, errno));
  return base::ok();
}

int getObject(const storage::Session& session, std::string_view bucket, std::string_view key) {
  const storage::S3Client s3(session, net::defaultClient());
  CountingSink sink;
  const auto started = Clock::now();
  if (auto got = s3.getObject(bucket, key, sink); !got) return fail(got.error());
  return done(sink.bytes(), started);
}

int download(const std::string& url, const std::string& scratch) {
  const auto started = Clock::now();
  if (auto got = mirror::downloadFile(url, scratch, net::defaultClient(), base::processStop()); !got)
    return fail(got.error());
  struct stat info {};
  if (::stat(scratch.c_str(), &info) != 0) return fail(base::fileError("stat", scratch, errno));
  return done(static_cast<std::uint64_t>(info.st_size), started);
}

// The body read whole into memory, then written in one go.
int downloadInMemory(const std::string& url, const std::string& scratch) {
  const auto started = Clock::now();
  auto parsed = net::Url::parse(url);
  if (!parsed) return fail(parsed.error());
  net::Request request;
  request.url = *std::move(parsed);
  auto answer = net::defaultClient().send(std::move(request), nullptr);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail(base::makeError("StatusError", "unexpected status code: " + answer->statusText()));
  if (auto wrote = writeFile(scratch, answer->body); !wrote) return fail(wrote.error());
  return done(answer->body.size(), started);
}

int upload(const storage::Session& session, const std::string& bucket, const std::string& key,
           const std::string& path) {
  auto file = openFile(path);
  if (!file) return fail(file.error());
  storage::Uploader uploader(session, net::defaultClient(), base::processStop());
  const storage::UploadOption options[] = {mirror::setPartSize};
  const auto started = Clock::now();
  if (auto sent = uploader.upload({bucket, key, file->fd, path}, options); !sent) return fail(sent.error());
  return done(file->size, started);
}

int digest(const std::string& path, std::uint64_t windows) {
  auto file = openFile(path);
  if (!file) return fail(file.error());
  const std::uint64_t total = std::min(file->size, windows * mirror::kArchivePartSize);
  std::vector<char> buffer(kReadChunk);
  std::size_t sink = 0;
  const auto started = Clock::now();
  for (std::uint64_t window = 0; window < total; window += mirror::kArchivePartSize) {
    base::WindowDigester digester;
    const std::uint64_t end = std::min(total, window + mirror::kArchivePartSize);
    for (std::uint64_t offset = window; offset < end;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
      const ssize_t n = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(offset));
      if (n <= 0) return fail(base::fileError("read", path, n < 0 ? errno : EIO));
      digester.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      offset += static_cast<std::uint64_t>(n);
    }
    sink += digester.finish().sha256_hex.size();
  }
  if (sink == 0) return fail(base::makeError("DigestError", "nothing digested"));
  return done(total, started);
}

int send(const storage::Session& session, std::string_view bucket, std::string_view key, const std::string& path,
         std::uint64_t windows) {
  auto file = openFile(path);
  if (!file) return fail(file.error());
  const storage::S3Client s3(session, net::defaultClient(), storage::kUploaderUserAgent);
  auto upload_id = s3.createMultipartUpload(bucket, key);
  if (!upload_id) return fail(upload_id.error());
  const std::uint64_t total = std::min(file->size, windows * mirror::kArchivePartSize);
  const auto started = Clock::now();
  int number = 1;
  for (std::uint64_t offset = 0; offset < total; offset += mirror::kArchivePartSize, ++number) {
    storage::Payload payload;
    payload.body = net::fileWindowBody(file->fd, "body", offset, std::min(mirror::kArchivePartSize, total - offset));
    payload.sha256_hex = "UNSIGNED-PAYLOAD";
    payload.expect_continue = true;
    if (auto etag = s3.uploadPart(bucket, key, *upload_id, number, payload); !etag) return fail(etag.error());
  }
  return done(total, started);
}

int usage() {
  std::fprintf(stderr,
               "usage: transfer_tool getobject BUCKET KEY | download URL SCRATCH | download-in-memory URL SCRATCH"
               " | upload BUCKET KEY FILE | digest FILE WINDOWS | send BUCKET KEY FILE WINDOWS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& mode = args[0];
  const auto count = [&](std::size_t i) {
    return static_cast<std::uint64_t>(std::strtoull(args[i].c_str(), nullptr, 10));
  };
  if (mode == "digest" && args.size() == 3) return digest(args[1], count(2));

  const auto session = storage::createSession(storage::credentialsFromEnv(), storage::configuredRegionFromEnv());
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().text().c_str());
    return 2;
  }
  if (mode == "getobject" && args.size() == 3) return getObject(*session, args[1], args[2]);
  if (mode == "download" && args.size() == 3) return download(args[1], args[2]);
  if (mode == "download-in-memory" && args.size() == 3) return downloadInMemory(args[1], args[2]);
  if (mode == "upload" && args.size() == 4) return upload(*session, args[1], args[2], args[3]);
  if (mode == "send" && args.size() == 5) return send(*session, args[1], args[2], args[3], count(4));
  return usage();
}
