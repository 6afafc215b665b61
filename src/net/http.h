// The process-wide HTTP client: a Transport sends exactly one request; the
// Client follows redirects over a Transport by its own rules. Bodies stream
// both ways: a request body is read from a BodySource, an answer's body is
// pushed into a ResponseSink, so no layer holds a whole body unless asked to.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/url.h"

namespace net {

// Header fields in the order they were added; names compare without regard
// to letter case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  // Replaces every value of name by one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request body that can be read from its start again (for retries,
// redirects that resend the body, and libcurl's own rewinds).
class BodySource {
 public:
  virtual ~BodySource() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Fills up to buffer.size() bytes; 0 means the end.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  virtual Status rewind() = 0;
};
[[nodiscard]] std::shared_ptr<BodySource> stringBody(std::string bytes);
// length bytes of the open file fd from offset, read with pread at the body's
// own position (never the file's shared one), so several bodies may read one
// file at once. The file stays open and owned by the caller; path names it in
// read errors.
[[nodiscard]] std::shared_ptr<BodySource> fileWindowBody(int fd, std::string path, std::uint64_t offset,
                                                         std::uint64_t length);

// The request methods this client sends.
enum class Method { Get, Head, Post, Put, Patch, Delete };
// "GET", "HEAD", ...
[[nodiscard]] std::string_view methodName(Method method);
// The method named exactly (upper case) by name; nullopt for any other text.
[[nodiscard]] std::optional<Method> methodNamed(std::string_view name);

struct Request {
  Method method = Method::Get;
  Url url;
  Headers headers;
  std::shared_ptr<BodySource> body;  // null: no body
  // Names of further headers that carry credentials: a redirect that leaves
  // the host drops them as it drops Authorization and Cookie.
  std::vector<std::string> credential_headers;
  // The whole exchange of each request sent (connecting, sending, the
  // answer's head and body) takes at most this long, then fails with a
  // transport error of kind Timeout; zero: no limit but the connect and
  // handshake limits.
  std::chrono::milliseconds time_limit{0};
  // When above zero: the exchange fails (a transport error of kind Timeout)
  // once no byte has moved either way for this long, the wait for the
  // answer's head included, so a peer that stops sending mid-head or
  // mid-body cannot hold the caller for good. Checked about once a second.
  std::chrono::milliseconds stall_limit{0};
};

// Standard reason phrase of an HTTP status code ("Not Found"), "" if unknown.
[[nodiscard]] std::string_view reasonPhrase(int status);

struct Response {
  int status = 0;
  Headers headers;
  std::string body;      // filled only when send() was given no sink
  Url url;               // the URL that gave this answer
  std::string protocol;  // "HTTP/1.1", "HTTP/2", ...; "" when the transport does not say
  // "404 Not Found": the code, a blank and the standard reason phrase.
  [[nodiscard]] std::string statusText() const;
};

// Receives the final (non-1xx) answer of one exchange.
class ResponseSink {
 public:
  enum class Read { Body, Skip };
  virtual ~ResponseSink() = default;
  // Called once the answer's head has arrived, before any body byte. Skip
  // closes the exchange without reading the body (send() still succeeds); an
  // error aborts the exchange and is what send() returns.
  virtual Result<Read> begin(const Response& head) = 0;
  virtual Status write(std::string_view chunk) = 0;
};

// An answer whose status the caller cannot use: "unexpected status code: 404
// Not Found" (type "StatusError"), the status kept for classification.
struct UnexpectedStatus {
  int status = 0;
};
[[nodiscard]] base::Error unexpectedStatusError(const Response& response);
[[nodiscard]] const UnexpectedStatus* unexpectedStatus(const base::Error& error);

// Classification of a failed exchange, attached to transport errors.
enum class TransportErrorKind {
  Resolve,
  Refused,
  Connect,
  Timeout,
  Tls,
  Reset,
  BrokenPipe,
  Closed,
  Protocol,
  Aborted,
  Other
};
// The socket operation that failed: a reset while reading the answer (the
// server may have acted on the request) differs from one while writing it.
enum class TransportOp { Other, Dial, Handshake, Write, Read };
struct TransportFault {
  TransportErrorKind kind = TransportErrorKind::Other;
  bool temporary = false;
  TransportOp op = TransportOp::Other;
};
[[nodiscard]] const TransportFault* transportFault(const base::Error& error);
// The one maker of transport errors (type "TransportError").
[[nodiscard]] base::Error transportError(TransportFault fault, std::string text);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request, follows no redirect. With sink == nullptr the body is
  // collected into Response::body. A failure that is not the sink's own is a
  // transport error (type "TransportError", TransportFault detail); an answer
  // cut before its head or its body ended is one ("unexpected EOF").
  virtual Result<Response> send(const Request& request, ResponseSink* sink) = 0;
};

// Follows redirects over a transport: 301, 302, 303, 307, 308, at most ten
// requests in all. Errors read `Get "URL": cause` (type "UrlError", the cause
// kept as cause()), the method word capitalised, the URL of the failed request
// (for the redirect limit, the last target); URLs are shown redacted.
// 301/302/303 turn a method other than GET or HEAD into a GET without body,
// 307/308 resend method and body; a 307/308 without Location is the final
// answer. A redirected request carries the previous URL as Referer (not from
// https to http) and drops Authorization and Cookie headers when it leaves the
// original host and its subdomains, and with them the request's own
// credential_headers; once dropped they are not restored by a later hop.
// Redirect answers' bodies are discarded; only the final answer reaches the
// sink. Failures once the final answer's
// head has reached the caller (the sink's own errors, a connection lost in
// the body) are returned unchanged, not wrapped.
class Client {
 public:
  explicit Client(Transport& transport) : transport_(&transport) {}
  Result<Response> send(Request request, ResponseSink* sink);

 private:
  Transport* transport_;
};

// The process-wide default client and its transport (libcurl underneath),
// for the entry to lend to what it runs; code that is handed a client uses
// that one.
[[nodiscard]] Transport& defaultTransport();
[[nodiscard]] Client& defaultClient();

// Makes the PEM certificates the only trusted roots of every later connection
// of the default transport. Fails (type "CABundleError") when the text holds
// no usable certificate; the roots in use stay as they were then.
Status useCaBundle(std::string_view pem);

// The URL text with credentials hidden, for log lines and error texts: a
// password in the user information becomes "xxxxx" and the value of every
// query parameter named "token" (links to private content often carry a
// short-lived one) becomes "REDACTED". Requests always use the URL unchanged.
[[nodiscard]] std::string redactedUrl(std::string_view url);
// A URL error (`parse "URL": reason`) with its URL shown as redactedUrl shows
// it; any other error comes back as it is.
[[nodiscard]] base::Error redactedUrlError(const base::Error& error);

// The User-Agent sent when a request sets none.
inline constexpr std::string_view kDefaultUserAgent = "repomirror-http/0.1";

}  // namespace net
