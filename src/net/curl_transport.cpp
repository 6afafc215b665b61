#include "net/curl_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "net/curl_easy.h"
#include "net/gzip_decoder.h"
#include "net/proxy_env.h"
#include "net/transport_error.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kKeepAliveSeconds = 30;
// How long a request that asks for "100 Continue" waits before sending its
// body anyway.
constexpr long kExpectContinueMillis = 1000;
// libcurl's default receive buffer (16 KiB) costs a fifth of the throughput of
// a large download on a fast link; this is what the curl tool itself uses.
constexpr long kReceiveBuffer = 100 * 1024;
constexpr long kSendBuffer = 256 * 1024;
// Open connections kept per pool: several parallel requests each for several
// concurrent callers, with room to spare.
constexpr long kMaxConnections = 32;
constexpr std::size_t kMaxIdleHandles = 32;

class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The state of one transfer, shared by the libcurl callbacks.
struct Exchange {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  std::string url;    // the request's, as text
  std::string proxy;  // "" when direct
  HeaderList headers;
  bool expect_continue = false;  // the request asks for "100 Continue"
  char error_text[CURL_ERROR_SIZE] = {};
  ResponseSink* sink = nullptr;
  bool decoding = false;            // we asked for gzip, so a gzip-coded body is ours to decode
  std::optional<GzipDecoder> gzip;  // the body is gzip-coded
  Response response;
  HeadReader head;
  bool skipped = false;
  std::optional<base::Error> failure;  // the sink's or the body source's own error
  std::vector<curl_socket_t> sockets;  // opened for this transfer
  std::optional<Clock::time_point> connected_at;
  std::chrono::milliseconds handshake_limit{};
  bool past_handshake = false;
  bool handshake_timeout = false;
  // The request's stall limit: when a byte last moved either way.
  Clock::time_point last_activity;
  curl_off_t seen_down = 0, seen_up = 0;
  bool stalled = false;
};

// The answer carries no body: a HEAD request, a 1xx, 204 or 304 status, or a
// Content-Length of 0 (a gzip body to decode has had its length removed).
bool bodiless(const Exchange& ex) {
  const Response& r = ex.response;
  if (ex.request->method == Method::Head || r.status == 204 || r.status == 304 || r.status < 200) return true;
  return r.headers.get("Transfer-Encoding").empty() && base::trimBlanks(r.headers.get("Content-Length")) == "0";
}

// The final head is complete: hand it over. False aborts the transfer.
bool finishHead(Exchange& ex) {
  ex.head.end();
  Response& r = ex.response;
  r.url = ex.request->url;
  r.status = ex.head.head().status;
  r.protocol = std::move(ex.head.head().protocol);
  for (auto& [name, value] : ex.head.head().fields) r.headers.add(name, value);
  ex.head.head().fields.clear();
  if (ex.decoding && base::asciiLower(base::trimBlanks(r.headers.get("Content-Encoding"))) == "gzip") {
    // The body is handed on decoded, so the coding and the coded length are gone.
    ex.gzip.emplace();
    r.headers.remove("Content-Encoding");
    r.headers.remove("Content-Length");
  }
  if (ex.sink == nullptr) return true;
  auto read = ex.sink->begin(r);
  if (!read) {
    ex.failure = std::move(read).error();
    return false;
  }
  if (*read == ResponseSink::Read::Skip) {
    ex.skipped = true;
    // With no body to leave unread the exchange ends as it is, and its
    // connection stays open for the next request (a 304, a bodiless redirect).
    return bodiless(ex);
  }
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (ex.head.take(std::string_view(data, length)) != HeadReader::Line::Ended) return length;
  return finishHead(ex) ? length : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!ex.head.ended() && !finishHead(ex)) return 0;
  const auto deliver = [&ex](std::string_view piece) -> Status {
    if (ex.sink != nullptr) return ex.sink->write(piece);
    ex.response.body.append(piece);
    return base::ok();
  };
  const std::string_view chunk(data, length);
  if (Status written = ex.gzip ? ex.gzip->write(chunk, deliver) : deliver(chunk); !written) {
    ex.failure = std::move(written).error();
    return 0;
  }
  // A sink may wait (back-pressure); the time it held the bytes is no stall.
  if (ex.request->stall_limit.count() > 0) ex.last_activity = Clock::now();
  return length;
}

std::size_t onRead(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (!ex.request->body) return 0;
  auto got = ex.request->body->read(std::span<char>(data, size * count));
  if (!got) {
    ex.failure = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl rewinds the body when it must send the request again (a reused
// connection found dead). BodySource can only start over, so an offset is
// reached by reading up to it.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || !ex.request->body) return CURL_SEEKFUNC_CANTSEEK;
  if (!ex.request->body->rewind()) return CURL_SEEKFUNC_FAIL;
  std::array<char, 16 * 1024> scratch;
  auto left = static_cast<std::uint64_t>(offset);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    auto got = ex.request->body->read(std::span<char>(scratch.data(), want));
    if (!got || *got == 0) return CURL_SEEKFUNC_FAIL;
    left -= *got;
  }
  return CURL_SEEKFUNC_OK;
}

// Records each socket libcurl opens for this transfer, so the progress
// callback can tell when TCP is connected.
int onSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(user)->sockets.push_back(socket);
  return CURL_SOCKOPT_OK;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t socket : sockets) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
  }
  return false;
}

// The progress callback also keeps the request's stall limit.
//
// libcurl has one limit for the whole connect phase (and its connect time
// counts the TLS handshake in), so the handshake gets its own: from the moment
// one of the transfer's sockets is connected until the request can be sent
// (pre-transfer), at most the transport's TimeLimits::handshake. The progress
// callback runs at least once a second, so a limit is kept to within a second.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.request->stall_limit.count() > 0) {
    const auto now = Clock::now();
    if (down != ex.seen_down || up != ex.seen_up) {
      ex.seen_down = down;
      ex.seen_up = up;
      ex.last_activity = now;
    } else if (now - ex.last_activity > ex.request->stall_limit) {
      ex.stalled = true;
      return 1;
    }
  }
  if (ex.past_handshake) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0) {
    ex.past_handshake = true;
    return 0;
  }
  const auto now = Clock::now();
  if (!ex.connected_at) {
    if (!anyConnected(ex.sockets)) return 0;
    ex.connected_at = now;
  }
  if (now - *ex.connected_at > ex.handshake_limit) {
    ex.handshake_timeout = true;
    return 1;
  }
  return 0;
}

// The request's header fields as libcurl takes them, plus our defaults and
// the suppression of libcurl's own (Accept, Expect, and the form Content-Type
// it gives every POST).
void buildHeaders(const Request& request, HeaderList& list, bool& expect_continue) {
  bool user_agent = false;
  bool accept = false;
  bool expect = false;
  bool content_type = false;
  for (const auto& [name, value] : request.headers.entries()) {
    const std::string key = base::asciiLower(name);
    if (key == "content-length") continue;  // libcurl sends the body's own size
    if (key == "user-agent") user_agent = true;
    if (key == "accept") accept = true;
    if (key == "content-type") content_type = true;
    if (key == "expect") {
      expect = true;
      if (base::asciiLower(base::trimBlanks(value)) == "100-continue") expect_continue = true;
    }
    // "Name:" would remove a header in libcurl's syntax; "Name;" sends it empty.
    list.add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!user_agent) list.add("User-Agent: " + std::string(kDefaultUserAgent));
  if (!accept) list.add("Accept:");
  if (!expect) list.add("Expect:");
  if (!content_type) list.add("Content-Type:");
}

// A CR, LF or NUL would end a header line early and put the rest on the wire
// as lines of its own (an untrimmed token from the environment, say). The
// error names the field, never its value, which may be a credential.
std::optional<base::Error> invalidHeader(const Headers& headers) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers.entries()) {
    if (name.empty() || name.find_first_of(kBreaks) != std::string::npos)
      return transportError({TransportErrorKind::Protocol, false, TransportOp::Other},
                            "net/http: invalid header field name " + net::quoted(name));
    if (value.find_first_of(kBreaks) != std::string::npos)
      return transportError({TransportErrorKind::Protocol, false, TransportOp::Other},
                            "net/http: invalid header field value for " + net::quoted(name));
  }
  return std::nullopt;
}

}  // namespace

struct CurlTransport::Pool {
  explicit Pool(std::shared_ptr<const TrustRoots> trust) : roots(std::move(trust)), share(curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURL* acquire() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  // The handle keeps its share; its pointers into the finished exchange
  // (error buffer, header list, callback data) are cleared at once.
  void release(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard guard(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
  [[nodiscard]] X509_STORE* store() const { return roots ? roots->store() : systemRoots()->store(); }

  // Every TLS connection of the pool verifies against the one shared store.
  static CURLcode sslContext(CURL*, void* ssl_context, void* user) {
    X509_STORE* shared = static_cast<const Pool*>(user)->store();
    X509_STORE_up_ref(shared);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_context), shared);
    return CURLE_OK;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  const std::shared_ptr<const TrustRoots> roots;  // null: the system's
  CURLSH* const share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
};

CurlTransport::CurlTransport(std::shared_ptr<const TrustRoots> roots, TimeLimits limits)
    : limits_(limits), pool_(std::make_shared<Pool>(std::move(roots))) {
  (void)curlReady();
}

CurlTransport::~CurlTransport() = default;

std::shared_ptr<CurlTransport::Pool> CurlTransport::pool() const {
  std::lock_guard guard(mutex_);
  return pool_;
}

void CurlTransport::useRoots(std::shared_ptr<const TrustRoots> roots) {
  auto fresh = std::make_shared<Pool>(std::move(roots));
  std::lock_guard guard(mutex_);
  pool_ = std::move(fresh);  // the old pool goes when its last request ends
}

namespace {

std::optional<base::Error> invalidRequest(const Request& request) {
  const std::string& scheme = request.url.scheme();
  if (scheme != "http" && scheme != "https")
    return transportError({TransportErrorKind::Protocol, false, TransportOp::Other},
                          "unsupported protocol scheme \"" + scheme + "\"");
  if (request.url.host().empty())
    return transportError({TransportErrorKind::Protocol, false, TransportOp::Other}, "http: no Host in request URL");
  return invalidHeader(request.headers);
}

// The method and the body's size, in libcurl's terms.
void setMethod(CURL* handle, const Request& request) {
  const Method method = request.method;
  const auto size = request.body ? static_cast<curl_off_t>(request.body->size()) : curl_off_t{0};
  if (method == Method::Head) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method == Method::Get && !request.body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == Method::Post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    if (!request.body) curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (request.body || method == Method::Put || method == Method::Patch) {
    // Known length, so a Content-Length and never chunked coding.
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, size);
    if (method != Method::Put) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, methodName(method).data());
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, methodName(method).data());
  }
}

// Every setting of one transfer on a handle fresh from the pool.
void setTransferOptions(CURL* handle, CurlTransport::Pool& pool, const TimeLimits& limits, Exchange& ex) {
  setBaseOptions(handle, ex.error_text);
  curl_easy_setopt(handle, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(handle, CURLOPT_URL, ex.url.c_str());
  // SOCKS5 proxies get no-auth or user and password only, never GSS-API.
  curl_easy_setopt(handle, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kMaxConnections);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  curl_easy_setopt(handle, CURLOPT_PROXY, ex.proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The roots come from our shared store only; libcurl loads no file.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::Pool::sslContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &pool);
  // gzip is asked for, but libcurl decodes nothing: it would decode any
  // coding the answer names, and gzip alone is decoded (by onBody).
  if (ex.decoding) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, ex.headers.get());
  if (ex.expect_continue) curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMillis);
  if (const auto limit = ex.request->time_limit; limit.count() > 0)
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &onRead);
  curl_easy_setopt(handle, CURLOPT_READDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &onSeek);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &ex);
  setMethod(handle, *ex.request);
}

// The facts of a transfer libcurl failed, gathered for curlTransportError.
base::Error describeFailure(CURLcode code, const Exchange& ex) {
  CURL* const handle = ex.handle;
  if (ex.stalled)
    return transportError(
        {TransportErrorKind::Timeout, true, TransportOp::Read},
        "net/http: nothing received or sent for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ex.request->stall_limit).count()) + "s");
  if (std::string limit = headerLimitFault(handle, code, ex.head); !limit.empty())
    return transportError({TransportErrorKind::Protocol, false, TransportOp::Read}, std::move(limit));
  const Url& url = ex.request->url;
  CurlFailure failure;
  failure.code = code;
  long os_errno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  failure.os_errno = static_cast<int>(os_errno);
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &failure.verify_result);
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &failure.proxy_status);
  failure.message =
      withProxyPasswordRedacted(ex.error_text[0] != '\0' ? ex.error_text : curl_easy_strerror(code), ex.proxy);
  failure.host = url.hostname();
  const char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
  std::string dialled = ip != nullptr && *ip != '\0' ? std::string(ip) : failure.host;
  if (dialled.find(':') != std::string::npos) dialled = "[" + dialled + "]";
  std::string dial_port = port > 0 ? std::to_string(port) : url.port();
  if (dial_port.empty()) dial_port = url.scheme() == "https" ? "443" : "80";
  failure.address = dialled + ":" + dial_port;
  if (!ex.proxy.empty())
    if (auto proxy_url = Url::parse(ex.proxy)) failure.proxy_host = proxy_url->hostname();
  failure.connected = ex.connected_at.has_value() || anyConnected(ex.sockets);
  failure.handshake_timeout = ex.handshake_timeout;
  if (code == CURLE_OPERATION_TIMEDOUT && ex.request->time_limit.count() > 0) {
    // libcurl has one code for its connect limit and the whole-exchange one;
    // the exchange's own limit struck when that much time has gone by.
    curl_off_t total_us = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total_us);
    const long limit_ms = static_cast<long>(ex.request->time_limit.count());
    if (total_us / 1000 + 50 >= limit_ms) failure.time_limit_ms = limit_ms;
  }
  return curlTransportError(failure);
}

}  // namespace

Result<Response> CurlTransport::send(const Request& request, ResponseSink* sink) {
  if (auto invalid = invalidRequest(request)) return std::unexpected(*std::move(invalid));
  if (request.body) RETURN_IF_ERROR(request.body->rewind());

  const std::shared_ptr<Pool> pool = this->pool();
  CURL* const handle = pool->acquire();
  if (handle == nullptr) return std::unexpected(transportError({}, "curl_easy_init failed"));
  struct Lease {
    Pool& pool;
    CURL* handle;
    ~Lease() { pool.release(handle); }
  } lease{*pool, handle};

  Exchange ex;
  ex.handle = handle;
  ex.request = &request;
  ex.handshake_limit = limits_.handshake;
  ex.sink = sink;
  ex.url = request.url.toString();
  ex.last_activity = Clock::now();
  if (std::string fault = urlLengthFault(ex.url); !fault.empty())
    return std::unexpected(transportError({TransportErrorKind::Protocol, false, TransportOp::Other}, std::move(fault)));
  ex.proxy = proxyFor(processProxySettings(), request.url.scheme(), request.url.hostname(), request.url.port());
  buildHeaders(request, ex.headers, ex.expect_continue);
  // A caller that sets Accept-Encoding decodes for itself; HEAD and range
  // requests get the identity coding so lengths and offsets keep meaning.
  ex.decoding =
      !request.headers.has("Accept-Encoding") && !request.headers.has("Range") && request.method != Method::Head;
  setTransferOptions(handle, *pool, limits_, ex);

  const CURLcode code = curl_easy_perform(handle);
  if (ex.failure) return std::unexpected(*ex.failure);
  if (ex.skipped) return std::move(ex.response);
  if (code != CURLE_OK) return std::unexpected(describeFailure(code, ex));
  // Only a head that ended makes an answer; its sink has then had it.
  RETURN_IF_ERROR(ex.head.finish());
  if (ex.gzip) RETURN_IF_ERROR(ex.gzip->finish());
  return std::move(ex.response);
}

Transport& defaultTransport() {
  // Never destroyed: threads may still send while the process exits.
  static auto* const transport = new CurlTransport();
  return *transport;
}

Client& defaultClient() {
  static auto* const client = new Client(defaultTransport());
  return *client;
}

Status useCaBundle(std::string_view pem) {
  static std::mutex mutex;
  static std::string loaded;  // the PEM text now in use, "" for the system's roots
  std::lock_guard guard(mutex);
  // Loading the same bundle again keeps the pooled connections, which were
  // made under exactly these roots.
  if (!loaded.empty() && loaded == pem) return base::ok();
  ASSIGN_OR_RETURN(auto roots, rootsFromPem(pem));
  static_cast<CurlTransport&>(defaultTransport()).useRoots(std::move(roots));
  loaded = std::string(pem);
  return base::ok();
}

}  // namespace net
