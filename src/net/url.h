// URL parsing (RFC 3986 generic syntax) and reference resolution (RFC 3986
// section 5.2). Hand-written: its callers need Go-compatible results that no
// packaged parser gives (host kept exactly as written with its port, path
// delivered decoded, and the parse error worded `parse "INPUT": reason`).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// An error about one URL, worded `OP "URL": reason` (type "UrlError"). The
// parser uses op "parse"; the HTTP client uses the method word ("Get").
struct UrlFault {
  std::string op;
  std::string url;
  std::string reason;
};
[[nodiscard]] base::Error urlError(std::string_view op, std::string_view url, std::string_view reason);
[[nodiscard]] const UrlFault* urlFault(const base::Error& error);

// text in double quotes with quotes, backslashes and non-printable characters
// escaped (\n, \x00, \u00a0), the way Go's %q prints a string.
[[nodiscard]] std::string quoted(std::string_view text);

class Url {
 public:
  Url() = default;

  // Parses an absolute URL or a relative reference. Refuses a control
  // character anywhere, a malformed percent-escape in the path, a port that
  // is not all digits, an unclosed "[" in the host, and a relative reference
  // whose first path segment holds a colon. Errors have type "UrlError" and
  // read `parse "INPUT": reason`, non-printable characters of INPUT escaped.
  static Result<Url> parse(std::string_view text);

  // RFC 3986 5.2 resolution of reference against this URL: dot segments are
  // removed, empty segments kept.
  Result<Url> resolve(std::string_view reference) const;
  [[nodiscard]] Url resolve(const Url& reference) const;

  // The text form: scheme, "//" and authority when present, the escaped path,
  // "?" query, "#" fragment.
  [[nodiscard]] std::string toString() const;

  [[nodiscard]] const std::string& scheme() const { return scheme_; }  // lower-cased
  // Host as written with ":port" when a port is written; no user information.
  [[nodiscard]] const std::string& host() const { return host_; }
  // Host without the port (and without IPv6 brackets).
  [[nodiscard]] std::string hostname() const;
  // The written port, or "" when none is written.
  [[nodiscard]] std::string port() const;
  // User information as written (escaped), without the "@".
  [[nodiscard]] const std::string& userinfo() const { return userinfo_; }
  // The path with its percent-escapes decoded.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The path as written (escaped); what goes on the wire. Characters that may
  // not stand unescaped in a path (a blank, non-ASCII) come back escaped.
  [[nodiscard]] const std::string& rawPath() const { return raw_path_; }
  [[nodiscard]] const std::string& rawQuery() const { return raw_query_; }
  // The fragment decoded.
  [[nodiscard]] const std::string& fragment() const { return fragment_; }
  // Path and query for an HTTP request line: rawPath (or "/" when empty) and "?query".
  [[nodiscard]] std::string requestTarget() const;

 private:
  std::string scheme_;
  std::string opaque_;
  std::string userinfo_;
  bool has_userinfo_ = false;
  std::string host_;
  bool has_authority_ = false;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  bool has_query_ = false;
  std::string fragment_;
  std::string raw_fragment_;
  bool has_fragment_ = false;
};

// Whether a and b share scheme, host (letter case ignored) and port (the
// scheme's default port when none is written): the origin a credential may
// be sent to.
[[nodiscard]] bool sameOrigin(const Url& a, const Url& b);

}  // namespace net
