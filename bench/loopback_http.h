// HTTP/1.1 messages over a blocking socket for the loop benchmark's fake
// Runtime API host and its socket-only client: just what they exchange (a head,
// then a Content-Length body, no chunking), so that neither side costs more
// than the system calls and the loopback device do.
#pragma once

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace loopback {

// Largest head or body taken from the peer; the bench's messages are a few hundred bytes.
constexpr std::size_t kMaxMessage = 1 << 20;

// The value of header `name` in head (letter case ignored), or nothing.
inline std::string_view header(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    line = line.substr(0, line.find("\r\n"));
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line;
    }
  }
  return {};
}

// Reads one message from fd into head (up to the blank line) and body; bytes
// read ahead stay in buffer. False when the connection ends, fails or times out
// first, or the message is larger than kMaxMessage.
inline bool readMessage(int fd, std::string& buffer, std::string& head, std::string& body) {
  auto more = [&] {
    if (buffer.size() > 2 * kMaxMessage) return false;
    char chunk[16384];
    ssize_t got;
    do got = read(fd, chunk, sizeof chunk);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  head.assign(buffer, 0, end + 2);
  const std::string length_text(header(head, "Content-Length"));
  const std::size_t length = std::strtoul(length_text.c_str(), nullptr, 10);
  if (length > kMaxMessage) return false;
  while (buffer.size() < end + 4 + length) {
    if (!more()) return false;
  }
  body.assign(buffer, end + 4, length);
  buffer.erase(0, end + 4 + length);
  return true;
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace loopback
