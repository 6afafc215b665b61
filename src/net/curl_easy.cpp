#include "net/curl_easy.h"

#include <algorithm>
#include <cctype>
#include <csignal>

#include <fmt/format.h>

#include "base/ascii.h"
#include "net/http.h"

namespace net {
namespace {

bool initCurl() {
  static const bool ready = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ready;
}
// A global constructor runs the set-up before main, so before any thread.
[[maybe_unused]] const bool kCurlReady = initCurl();

// "HTTP/1.1 200 OK" -> 200; 0 unless three digits follow the first blank.
int statusCode(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  const auto code = line.substr(space + 1, 3);
  if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

bool curlReady() { return initCurl(); }

void setBaseOptions(CURL* handle, char* error_text) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
}

std::string urlLengthFault(std::string_view url) {
  if (url.size() <= kMaxUrlLength) return "";
  return fmt::format("net/http: URL of {} bytes is over the limit of {} bytes", url.size(), kMaxUrlLength);
}

std::string headerLimitFault(CURL* handle, CURLcode code, const HeadReader& head) {
  if (code != CURLE_OUT_OF_MEMORY || head.ended()) return "";
  long request_bytes = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
  if (request_bytes <= 0) return "";
  return fmt::format("net/http: a header line of the answer is over the limit of {} bytes", kMaxHeaderLine);
}

HeadReader::Line HeadReader::take(std::string_view line) {
  if (ended_) return Line::After;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& fields = head_.fields;
  if (line.starts_with("HTTP/")) {  // a new head begins (after an interim one too)
    head_.protocol = std::string(line.substr(0, line.find(' ')));
    head_.status = statusCode(line);
    fields.clear();
  } else if (line.empty()) {
    // The blank line after an interim head only ends that head.
    if (head_.status < 100 || head_.status >= 200) ended_ = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {  // a folded continuation
    // Joined by one blank; a blank continuation, or one after an empty
    // value, adds none, so the value keeps no blank at either end.
    std::string& value = fields.back().second;
    if (const auto more = base::trimBlanks(line); !more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    fields.emplace_back(std::string(base::trimBlanks(line.substr(0, colon))),
                        std::string(base::trimBlanks(line.substr(colon + 1))));
  }
  return ended_ ? Line::Ended : Line::Head;
}

Status HeadReader::finish() const {
  if (ended_) return base::ok();
  if (head_.status == 0)
    return std::unexpected(
        transportError({TransportErrorKind::Protocol, false, TransportOp::Read}, "malformed HTTP response"));
  return std::unexpected(transportError({TransportErrorKind::Closed, false, TransportOp::Read}, "unexpected EOF"));
}

}  // namespace net
