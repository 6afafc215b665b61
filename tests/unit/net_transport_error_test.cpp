#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cerrno>

#include "net/http.h"
#include "net/transport_error.h"

namespace {

using K = net::TransportErrorKind;
using Op = net::TransportOp;

net::CurlFailure failure(CURLcode code, int os_errno = 0) {
  net::CurlFailure f;
  f.code = code;
  f.os_errno = os_errno;
  f.host = "nohost.invalid";
  f.address = "127.0.0.1:9";
  f.message = "curl says so";
  return f;
}

TEST(NetTransportError, ClassifiesAndWordsCurlFailures) {
  auto via_proxy = failure(CURLE_COULDNT_CONNECT, ECONNREFUSED);
  via_proxy.proxy_host = "proxy.test";
  auto untrusted = failure(CURLE_PEER_FAILED_VERIFICATION);
  untrusted.verify_result = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  auto wrong_host = failure(CURLE_PEER_FAILED_VERIFICATION);
  auto handshake = failure(CURLE_ABORTED_BY_CALLBACK);
  handshake.handshake_timeout = true;
  auto connect_timeout = failure(CURLE_OPERATION_TIMEDOUT);
  auto tls_timeout = failure(CURLE_OPERATION_TIMEDOUT);
  tls_timeout.connected = true;
  auto tunnel_refused = failure(CURLE_RECV_ERROR);
  tunnel_refused.proxy_status = 403;
  auto cut_tls = failure(CURLE_RECV_ERROR);
  cut_tls.message = "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0";

  const struct {
    std::string name;
    net::CurlFailure in;
    K kind;
    Op op;
    bool temporary;
    std::string text;
  } cases[] = {
      {"resolve", failure(CURLE_COULDNT_RESOLVE_HOST), K::Resolve, Op::Dial, false,
       "dial tcp: lookup nohost.invalid: no such host"},
      {"refused", failure(CURLE_COULDNT_CONNECT, ECONNREFUSED), K::Refused, Op::Dial, false,
       "dial tcp 127.0.0.1:9: connect: connection refused"},
      {"refused proxy", via_proxy, K::Refused, Op::Dial, false,
       "proxyconnect tcp: dial tcp 127.0.0.1:9: connect: connection refused"},
      {"unreachable", failure(CURLE_COULDNT_CONNECT, ENETUNREACH), K::Connect, Op::Dial, false,
       "dial tcp 127.0.0.1:9: connect: network is unreachable"},
      {"connect timeout", connect_timeout, K::Timeout, Op::Dial, true, "dial tcp 127.0.0.1:9: i/o timeout"},
      {"handshake limit", handshake, K::Timeout, Op::Handshake, true, "net/http: TLS handshake timeout"},
      {"timeout after connect", tls_timeout, K::Timeout, Op::Handshake, true, "net/http: TLS handshake timeout"},
      {"unknown authority", untrusted, K::Tls, Op::Handshake, false,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong host", wrong_host, K::Tls, Op::Handshake, false,
       "tls: failed to verify certificate: x509: certificate is not valid for nohost.invalid"},
      {"reset in handshake", failure(CURLE_SSL_CONNECT_ERROR, ECONNRESET), K::Reset, Op::Handshake, false,
       "tls handshake: connection reset by peer"},
      {"reset while reading", failure(CURLE_RECV_ERROR, ECONNRESET), K::Reset, Op::Read, false,
       "read: connection reset by peer"},
      {"reset while writing", failure(CURLE_SEND_ERROR, ECONNRESET), K::Reset, Op::Write, false,
       "write: connection reset by peer"},
      {"broken pipe", failure(CURLE_SEND_ERROR, EPIPE), K::BrokenPipe, Op::Write, false, "write: broken pipe"},
      {"nothing answered", failure(CURLE_GOT_NOTHING), K::Closed, Op::Read, false, "EOF"},
      {"short body", failure(CURLE_PARTIAL_FILE), K::Closed, Op::Read, false, "unexpected EOF"},
      {"TLS stream cut", cut_tls, K::Closed, Op::Read, false, "unexpected EOF"},
      {"proxy refuses the tunnel", tunnel_refused, K::Connect, Op::Dial, false, "proxyconnect tcp: Forbidden"},
      {"HTTP/2 stream error", failure(CURLE_HTTP2_STREAM), K::Protocol, Op::Read, false, "curl says so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error error = net::curlTransportError(c.in);
    EXPECT_EQ(error.type(), "TransportError");
    EXPECT_EQ(error.text(), c.text);
    const auto* fault = net::transportFault(error);
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->kind, c.kind);
    EXPECT_EQ(fault->op, c.op);
    EXPECT_EQ(fault->temporary, c.temporary);
  }
}

}  // namespace
