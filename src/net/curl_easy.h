// The libcurl foundation under both HTTP clients of the process: the
// transport (curl_transport) and a client that keeps its own easy handle and
// connection. One global set-up, the settings every easy handle gets, and the
// reading of an answer's head from the lines libcurl's header callback hands
// over; the reader is also where an answer whose head never ended is caught,
// since libcurl reports success when the connection closes inside a head.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {

// libcurl's global state, set up once, before main (curl_global_init is not
// safe once threads run), with SIGPIPE ignored so that a peer closing a
// socket we write to yields EPIPE; false when the set-up failed.
[[nodiscard]] bool curlReady();

// The settings of every easy handle: http and https only (the static build
// links no code for libcurl's other protocols), redirects to them only, no
// signals, the path sent as it is, libcurl's error text into error_text
// (CURL_ERROR_SIZE bytes, owned by the caller for the handle's life).
void setBaseOptions(CURL* handle, char* error_text);

// libcurl's limits on one header line of an answer and on a URL's length.
inline constexpr std::size_t kMaxHeaderLine = CURL_MAX_HTTP_HEADER;
inline constexpr std::size_t kMaxUrlLength = 8'000'000;

// "net/http: URL of N bytes is over the limit of 8000000 bytes" when url is
// longer than libcurl takes (which it reports as if memory ran out), else "".
[[nodiscard]] std::string urlLengthFault(std::string_view url);

class HeadReader;
// The text naming libcurl's header line limit when that is what failed the
// transfer on handle: libcurl reports a line over it as out of memory, while
// the request had gone out and the head was being read; else "".
[[nodiscard]] std::string headerLimitFault(CURL* handle, CURLcode code, const HeadReader& head);

// The final head of an answer: the status line's code and protocol word and
// the header fields in arrival order, names and values without surrounding
// blanks.
struct Head {
  int status = 0;        // 0: no status line with a three-digit code
  std::string protocol;  // "HTTP/1.1", "HTTP/2", ...
  std::vector<std::pair<std::string, std::string>> fields;
};

// Reads heads line by line as libcurl hands them over (a status line, header
// lines, folded continuation lines, the blank line). Interim (1xx) heads are
// read and dropped; every line after the final head (trailers of a chunked
// body) is ignored.
class HeadReader {
 public:
  enum class Line { Head, Ended, After };
  // Takes one line, its line break included or not. Ended: this line ended
  // the final head. After: the final head had already ended.
  Line take(std::string_view line);
  // Ends the final head without its blank line (a body that arrives first).
  void end() { ended_ = true; }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] const Head& head() const { return head_; }
  [[nodiscard]] Head& head() { return head_; }
  // For a transfer libcurl reports finished, whether the final head ended:
  // libcurl takes a connection closed inside a head (after the status line or
  // some header lines) for a complete answer. Errors (type "TransportError",
  // read): "unexpected EOF" (kind Closed, as a body cut short) when the head
  // was cut, "malformed HTTP response" (kind Protocol) when no status line
  // was read at all.
  Status finish() const;

 private:
  Head head_;
  bool ended_ = false;
};

}  // namespace net
