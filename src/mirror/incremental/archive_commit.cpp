// Hand-written: only the zip end record's comment is read (a few bytes from the
// end of the file); a zip library would add a dependency to find 22 bytes.
#include "mirror/incremental/archive_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "github/client.h"

namespace mirror {
namespace {

constexpr std::string_view kEndSignature = "PK\x05\x06";

bool isShortCommit(std::string_view text) {
  return text.size() >= kMinShortCommit && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the last `length` bytes of fd, whose size is size.
std::optional<std::string> readTail(int fd, std::size_t size, std::size_t length) {
  std::string tail(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, tail.data() + done, length - done, static_cast<off_t>(size - length + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return tail;
}

}  // namespace

// Taken from the back, so a comment that itself holds the signature is still
// found: only the record whose comment length reaches the end counts.
std::optional<std::string> zipEndRecordComment(std::string_view tail) {
  if (tail.size() < kZipEndRecord) return std::nullopt;
  for (std::size_t at = tail.size() - kZipEndRecord + 1; at-- > 0;) {
    if (tail.substr(at, kEndSignature.size()) != kEndSignature) continue;
    const auto low = static_cast<unsigned char>(tail[at + 20]);
    const auto high = static_cast<unsigned char>(tail[at + 21]);
    const std::size_t comment_length = low | (static_cast<std::size_t>(high) << 8);
    if (at + kZipEndRecord + comment_length == tail.size()) return std::string(tail.substr(at + kZipEndRecord));
  }
  return std::nullopt;
}

std::optional<std::string> zipCommentCommit(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> tail;
  if (::fstat(fd, &info) == 0 && info.st_size >= 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    tail = readTail(fd, size, std::min(size, kZipEndRecord + kMaxZipComment));
  }
  ::close(fd);
  if (!tail) return std::nullopt;
  auto comment = zipEndRecordComment(*tail);
  if (!comment || !github::isCommitId(*comment)) return std::nullopt;
  return comment;
}

std::optional<std::string> dispositionShortCommit(std::string_view content_disposition) {
  constexpr std::string_view kFilename = "filename=";
  const auto at = content_disposition.find(kFilename);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = content_disposition.substr(at + kFilename.size());
  name = name.substr(0, name.find(';'));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (!name.ends_with(".zip")) return std::nullopt;
  name.remove_suffix(4);
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view id = name.substr(dash + 1);
  if (!isShortCommit(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> archiveCommit(const std::optional<std::string>& comment,
                                         const std::optional<std::string>& short_id, std::string_view queried_head) {
  if (comment) return comment;
  if (!short_id) return std::nullopt;
  if (!queried_head.empty() && queried_head.starts_with(*short_id)) return std::string(queried_head);
  return short_id;
}

}  // namespace mirror
