/*
 * Holds the data side of an HTTP exchange: request bodies that can be replayed, the header list,
 * the wording of methods and statuses, and errors that carry a typed detail beside their text.
 * Both body sources keep a private read position that read() advances and rewind() sets back to
 * zero, so one instance serves one reader at a time. URLs meant for logs or error texts pass
 * through redactedUrl(), which works on a copy.
 */
#include "net/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace net {
namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // Once offset_ has reached the end, n is 0, which is the end signal; rewind() makes the same
  // bytes readable again.
  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status rewind() override {
    offset_ = 0;
    return base::ok();
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

class FileWindowBody final : public BodySource {
 public:
  FileWindowBody(int fd, std::string path, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), path_(std::move(path)), offset_(offset), length_(length) {}
  std::uint64_t size() const override { return length_; }
  Result<std::size_t> read(std::span<char> buffer) override {
    // Caps each read at the window's end. With offset 100, length 10 and a 4-byte buffer, the
    // reads ask for 4 bytes at 100, 4 at 104 and 2 at 108, and the next call returns 0. The
    // minimum is taken in 64 bits, before narrowing to size_t.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - position_));
    // Must come before pread: a request for zero bytes would return 0 there and be reported below
    // as a file that ended too early.
    if (want == 0) return std::size_t{0};
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_ + position_));
      if (n < 0 && errno == EINTR) continue;
      // A file that ends before the window does is as broken as a failed read.
      if (n <= 0) return std::unexpected(base::fileError("read", path_, n < 0 ? errno : EIO));
      // pread may deliver less than want; advancing by n lets the next call go on from the right
      // byte.
      position_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }
  Status rewind() override {
    position_ = 0;
    return base::ok();
  }

 private:
  int fd_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

}  // namespace

std::shared_ptr<BodySource> fileWindowBody(int fd, std::string path, std::uint64_t offset, std::uint64_t length) {
  return std::make_shared<FileWindowBody>(fd, std::move(path), offset, length);
}

// An absent header and one with an empty value both give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (base::equalsIgnoringCase(key, name)) return value;
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return base::equalsIgnoringCase(e.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_)
    if (base::equalsIgnoringCase(key, name)) out.push_back(value);
  return out;
}

// The new entry goes to the end of the list, not to the old one's place. name and value must not
// point into this object's own entries, because remove() runs before add() copies them.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return base::equalsIgnoringCase(e.first, name); });
}

std::shared_ptr<BodySource> stringBody(std::string bytes) { return std::make_shared<StringBody>(std::move(bytes)); }

namespace {
constexpr std::pair<Method, std::string_view> kMethodNames[] = {
    {Method::Get, "GET"}, {Method::Head, "HEAD"},   {Method::Post, "POST"},
    {Method::Put, "PUT"}, {Method::Patch, "PATCH"}, {Method::Delete, "DELETE"},
};
}  // namespace

// A value outside the table yields "GET", so a method added to the enum also needs its row in
// kMethodNames.
std::string_view methodName(Method method) {
  for (const auto& [known, name] : kMethodNames)
    if (known == method) return name;
  return "GET";
}

std::optional<Method> methodNamed(std::string_view name) {
  for (const auto& [method, known] : kMethodNames)
    if (known == name) return method;
  return std::nullopt;
}

// 413, 414 and 416 keep their older HTTP wording. The phrases end up in error texts through
// statusText(), so changing one changes those messages.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// A status without a known phrase keeps the blank: 299 gives "299 ".
std::string Response::statusText() const {
  std::string text = std::to_string(status);
  text += ' ';
  text += reasonPhrase(status);
  return text;
}

std::string redactedUrl(std::string_view url) {
  std::string out(url);
  // user:password@ in the authority
  if (const auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
    const auto authority = scheme_end + 3;
    const auto authority_end = out.find_first_of("/?#", authority);
    const auto at = out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
    if (at != std::string::npos && at > authority) {
      const auto colon = out.find(':', authority);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  // Looked up only now, since hiding the password may have changed the length of out and moved
  // later positions.
  const auto query = out.find('?');
  if (query == std::string::npos) return out;
  const auto fragment = out.find('#', query);
  const std::size_t end = fragment == std::string::npos ? out.size() : fragment;
  std::string rebuilt = out.substr(0, query + 1);
  std::size_t start = query + 1;
  // Copies the query pair by pair: "?a=1&Token=x=y&b#f" becomes "?a=1&Token=REDACTED&b#f". start
  // may equal end, for an empty query or after a closing '&'; the pair is then empty and the text
  // keeps its shape.
  while (start <= end) {
    std::size_t amp = out.find('&', start);
    // An '&' beyond end belongs to the fragment, so the last pair stops at end instead.
    if (amp == std::string::npos || amp > end) amp = end;
    const std::string_view pair(out.data() + start, amp - start);
    const auto eq = pair.find('=');
    // Splitting at the first '=' hides a value that contains '=' as a whole. A bare "token"
    // without '=' has no value and is copied.
    if (eq != std::string_view::npos && base::equalsIgnoringCase(pair.substr(0, eq), "token")) {
      rebuilt.append(pair.substr(0, eq + 1));
      rebuilt += "REDACTED";
    } else {
      rebuilt.append(pair);
    }
    if (amp == end) break;
    rebuilt += '&';
    start = amp + 1;
  }
  // Adds the fragment with its '#' unchanged, or nothing when end is the text's length.
  rebuilt.append(out, end, std::string::npos);
  return rebuilt;
}

// Builds a fresh error from the fault's operation, hidden URL and reason, because the URL is
// already part of the old error's text.
base::Error redactedUrlError(const base::Error& error) {
  const UrlFault* fault = urlFault(error);
  if (fault == nullptr) return error;
  return urlError(fault->op, redactedUrl(fault->url), fault->reason);
}

// The status travels twice: in the text for people and as an UnexpectedStatus detail, which
// unexpectedStatus() reads back so that callers need not parse the message.
base::Error unexpectedStatusError(const Response& response) {
  return base::Error("StatusError", "unexpected status code: " + response.statusText(),
                     UnexpectedStatus{response.status});
}

const UnexpectedStatus* unexpectedStatus(const base::Error& error) { return error.detail<UnexpectedStatus>(); }

const TransportFault* transportFault(const base::Error& error) { return error.detail<TransportFault>(); }

// The fault is stored under its own type, TransportFault, and transportFault() looks it up by that
// same type; attaching another type here would hide the classification from callers.
base::Error transportError(TransportFault fault, std::string text) {
  return base::Error("TransportError", std::move(text), fault);
}

}  // namespace net
