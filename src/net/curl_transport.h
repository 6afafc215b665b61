// The libcurl transport: one request per send(), no redirect following.
//
// Connections, DNS answers and TLS sessions live in one CURLSH shared by all
// threads (locked per data kind); easy handles are pooled and reused. Settings
// of every request: a new connection within TimeLimits::connect (30 s), its TLS
// handshake within TimeLimits::handshake (10 s, measured apart from the
// connect), no limit on the exchange as a whole (unless the request sets its
// time_limit) or on waiting for the answer, TCP keep-alive every 30 s, HTTP/2 when ALPN
// agrees (else HTTP/1.1), gzip asked for and a gzip-coded body decoded unless
// the request sets its own Accept-Encoding (any other coding is kept as it
// came), User-Agent kDefaultUserAgent when it sets none,
// proxies from processProxySettings(), trusted roots from the transport's
// TrustRoots (the system's by default). A header name or value holding a CR,
// LF or NUL is refused before anything is sent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "net/http.h"
#include "net/trust_store.h"

namespace net {

// How long the steps before a request is sent may take.
struct TimeLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);    // until the socket is connected
  std::chrono::milliseconds handshake = std::chrono::seconds(10);  // from then until the request can go
};

class CurlTransport final : public Transport {
 public:
  // roots == nullptr: the system's roots, loaded at the first TLS connection.
  explicit CurlTransport(std::shared_ptr<const TrustRoots> roots = nullptr, TimeLimits limits = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> send(const Request& request, ResponseSink* sink) override;

  // Makes roots the only trusted roots of every later request. Connections and
  // TLS sessions made under the previous roots are never reused; requests in
  // flight finish on them.
  void useRoots(std::shared_ptr<const TrustRoots> roots);

  struct Pool;  // one connection cache and its easy handles, for one set of roots

 private:
  [[nodiscard]] std::shared_ptr<Pool> pool() const;

  const TimeLimits limits_;
  mutable std::mutex mutex_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace net
