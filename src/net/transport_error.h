// Transport errors of the libcurl transport: what a failed transfer reported,
// turned into a TransportFault and a short text naming the cause the way
// network errors usually read ("dial tcp: lookup h: no such host",
// "read: connection reset by peer"). Pure: the transport gathers the facts.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace net {

struct CurlFailure {
  CURLcode code = CURLE_OK;
  int os_errno = 0;                // CURLINFO_OS_ERRNO
  long verify_result = 0;          // CURLINFO_SSL_VERIFYRESULT (an X509_V_ERR_* code)
  long proxy_status = 0;           // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT
  std::string message;             // libcurl's error text, never holding credentials
  std::string host;                // host name of the request
  std::string address;             // "ip:port" or "host:port" that was dialled
  std::string proxy_host;          // host name of the proxy, "" when direct
  bool connected = false;          // the TCP connection was up
  bool handshake_timeout = false;  // our own TLS handshake limit struck
  long time_limit_ms = 0;          // the request's whole-exchange limit when that is what struck, else 0
};

[[nodiscard]] base::Error curlTransportError(const CurlFailure& failure);

}  // namespace net
