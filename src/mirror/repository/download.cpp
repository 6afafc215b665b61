#include "mirror/repository/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/stop.h"
#include "github/redaction.h"
#include "mirror/transcript.h"
#include "net/url.h"

namespace mirror {

namespace {

// Lexical clean of a slash-separated path: no "." elements, no empty
// elements, ".." folded into its parent where one exists.
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// The directory of path: the last element dropped, the rest cleaned.
std::string parentDirectory(std::string_view path) {
  const auto slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// mkdir -p: parents first; an existing directory is no error, an existing
// file of another kind is.
Status makeDirectories(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return base::ok();
    return std::unexpected(base::fileError("mkdir", dir, ENOTDIR));
  }
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(makeDirectories(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return base::ok();  // made meanwhile
    return std::unexpected(base::fileError("mkdir", dir, err));
  }
  return base::ok();
}

std::string randomSuffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kAlphabet[generator() % kAlphabet.size()];
  return suffix;
}

// Writes the body of a final answer with a 2xx status into a temporary file
// beside the scratch file. The temporary is opened with O_EXCL and mode 0666
// so the kernel applies the umask itself (reading the umask is not
// thread-safe). Errors of its own are kept so they come back unwrapped.
class ScratchSink final : public net::ResponseSink {
 public:
  // Body bytes are gathered into writes of this size: a syscall per network
  // chunk (16 KiB from libcurl) costs a measurable share of the throughput,
  // and writes much larger than this make the page cache allocate large
  // folios, which measured slower and far more variable (1 MiB writes: 2.15 s
  // per GiB downloaded, 256 KiB: 1.50 s; bench/bench_transfer.py).
  static constexpr std::size_t kWriteBuffer = 256 * 1024;

  ScratchSink(std::string_view link_text, std::string scratch_path, base::StopRegistry& stop)
      : link_text_(link_text), scratch_path_(std::move(scratch_path)), stop_(stop) {}
  ScratchSink(const ScratchSink&) = delete;
  ScratchSink& operator=(const ScratchSink&) = delete;
  ~ScratchSink() override { discard(); }

  Result<Read> begin(const net::Response& head) override {
    if (head.status < 200 || head.status > 299)
      return fail(net::urlError("Get", github::redactedUrl(link_text_), net::unexpectedStatusError(head).text()));
    if (fd_ >= 0) {  // the answer starts over: drop what was written
      buffered_.clear();
      if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        return fail(base::fileError("write", scratch_path_, errno));
      return Read::Body;
    }
    // Retried only when the name is taken; any other failure is final.
    static constexpr int kNameAttempts = 100;
    int err = 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string candidate = scratch_path_ + ".part-" + randomSuffix();
      // Made and registered for removal in one guarded step, so a stop
      // either removes the temporary or comes before it exists.
      auto made = stop_.beforeStop([&] {
        fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
          err = errno;
          return;
        }
        if (auto removal = stop_.removeOnStop(candidate)) removal_ = std::move(*removal);
      });
      if (!made) return fail(made.error());
      if (fd_ >= 0) {
        temporary_ = std::move(candidate);
        buffered_.reserve(kWriteBuffer);
        return Read::Body;
      }
      if (err != EEXIST) break;
    }
    return fail(base::fileError("open", scratch_path_, err));
  }

  Status write(std::string_view chunk) override {
    // Stopping: the file is gone or going, and the bandwidth is the stop's.
    if (stop_.stopping()) return fail(base::stoppedError());
    if (buffered_.size() + chunk.size() > kWriteBuffer) RETURN_IF_ERROR(flush());
    if (chunk.size() >= kWriteBuffer) return writeAll(chunk);
    buffered_.append(chunk);
    return base::ok();
  }

  // After a successful exchange: closes the temporary and puts it in place.
  Status commit() {
    if (fd_ < 0) RETURN_IF_ERROR(begin(okHead()));  // no body was asked for, so the file does not exist yet
    RETURN_IF_ERROR(flush());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(base::fileError("write", scratch_path_, errno));
    // Guarded: a rename after the stop removed the files would bring the
    // scratch file back. The caller guards the scratch file itself.
    int renamed = 0;
    RETURN_IF_ERROR(
        stop_.beforeStop([&] { renamed = ::rename(temporary_.c_str(), scratch_path_.c_str()) == 0 ? 0 : errno; }));
    if (renamed != 0) return std::unexpected(base::fileError("rename", scratch_path_, renamed));
    temporary_.clear();
    removal_ = {};
    return base::ok();
  }

  [[nodiscard]] const std::optional<base::Error>& ownError() const { return own_error_; }

 private:
  static net::Response okHead() {
    net::Response head;
    head.status = 200;
    return head;
  }

  Status flush() {
    const std::string_view pending = buffered_;
    auto wrote = writeAll(pending);
    buffered_.clear();
    return wrote;
  }

  Status writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(base::fileError("write", scratch_path_, errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  std::unexpected<base::Error> fail(base::Error error) {
    own_error_ = error;
    return std::unexpected(std::move(error));
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    removal_ = {};
  }

  std::string_view link_text_;
  std::string scratch_path_;
  base::StopRegistry& stop_;
  std::string temporary_;
  base::StopRegistry::Handle removal_;  // the temporary's removal on stop
  int fd_ = -1;
  std::string buffered_;
  std::optional<base::Error> own_error_;
};

}  // namespace

Status downloadFile(std::string_view link_text, std::string_view scratch_path, net::Client& client,
                    base::StopRegistry& stop, net::Headers* answer_headers) {
  printText(fmt::format("开始下载文件： URL：{}，文件名：{}\n", github::redactedUrl(link_text), scratch_path));

  RETURN_IF_ERROR(makeDirectories(parentDirectory(scratch_path)));

  auto url = net::Url::parse(link_text);
  if (!url) return std::unexpected(github::redactedUrlError(net::redactedUrlError(url.error())));
  net::Request request;
  request.method = net::Method::Get;
  request.url = *std::move(url);

  ScratchSink sink(link_text, std::string(scratch_path), stop);
  auto answer = client.send(std::move(request), &sink);
  if (!answer) return std::unexpected(sink.ownError() ? *sink.ownError() : answer.error());
  RETURN_IF_ERROR(sink.commit());
  if (answer_headers != nullptr) *answer_headers = answer->headers;
  return base::ok();
}

}  // namespace mirror
