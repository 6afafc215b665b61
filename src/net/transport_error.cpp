#include "net/transport_error.h"

#include <openssl/x509.h>

#include <strings.h>
#include <cerrno>
#include <charconv>

#include "net/http.h"

namespace net {
namespace {

using Kind = TransportErrorKind;

std::string dialPrefix(const CurlFailure& f) {
  return (f.proxy_host.empty() ? "dial tcp " : "proxyconnect tcp: dial tcp ") + f.address + ": ";
}

bool containsNoCase(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (::strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

std::string verifyText(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate has expired or is not yet valid";
    default: return X509_verify_cert_error_string(result);
  }
}

base::Error tlsError(const CurlFailure& f) {
  const TransportFault fault{Kind::Tls, false, TransportOp::Handshake};
  if (f.os_errno == ECONNRESET)
    return transportError({Kind::Reset, false, TransportOp::Handshake}, "tls handshake: connection reset by peer");
  if (f.verify_result != X509_V_OK)
    return transportError(fault, "tls: failed to verify certificate: x509: " + verifyText(f.verify_result));
  if (f.code == CURLE_PEER_FAILED_VERIFICATION)
    return transportError(fault, "tls: failed to verify certificate: x509: certificate is not valid for " + f.host);
  return transportError(fault, "tls: " + f.message);
}

// The errno behind a failed send or receive. libcurl's message names it
// ("... Connection reset by peer, errno 104"); CURLINFO_OS_ERRNO may instead
// hold the errno of the TLS close alert sent afterwards (EPIPE on a socket
// the peer reset), so the message is believed first.
int socketErrno(const CurlFailure& f) {
  if (const auto at = f.message.rfind("errno "); at != std::string::npos) {
    int value = 0;
    const char* first = f.message.data() + at + 6;
    const char* last = f.message.data() + f.message.size();
    if (const auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && value > 0) return value;
  }
  for (const int err : {ECONNRESET, EPIPE, ETIMEDOUT})
    if (containsNoCase(f.message, base::errnoText(err))) return err;
  return f.os_errno;
}

base::Error socketError(const CurlFailure& f, TransportOp op) {
  const std::string word = op == TransportOp::Write ? "write: " : "read: ";
  const int err = socketErrno(f);
  switch (err) {
    case ECONNRESET: return transportError({Kind::Reset, false, op}, word + "connection reset by peer");
    case EPIPE: return transportError({Kind::BrokenPipe, false, op}, word + "broken pipe");
    case ETIMEDOUT: return transportError({Kind::Timeout, true, op}, word + "connection timed out");
    case 0: break;
    default: return transportError({Kind::Other, false, op}, word + base::errnoText(err));
  }
  // A TLS stream cut without its closing alert: the peer went away mid-answer.
  if (containsNoCase(f.message, "unexpected eof")) return transportError({Kind::Closed, false, op}, "unexpected EOF");
  return transportError({Kind::Other, false, op}, word + f.message);
}

}  // namespace

base::Error curlTransportError(const CurlFailure& f) {
  if (f.handshake_timeout)
    return transportError({Kind::Timeout, true, TransportOp::Handshake}, "net/http: TLS handshake timeout");
  if (f.proxy_status >= 300) {
    const std::string_view reason = reasonPhrase(static_cast<int>(f.proxy_status));
    return transportError(
        {Kind::Connect, false, TransportOp::Dial},
        "proxyconnect tcp: " + (reason.empty() ? std::to_string(f.proxy_status) : std::string(reason)));
  }
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return transportError({Kind::Resolve, false, TransportOp::Dial}, "dial tcp: lookup " + f.host + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return transportError({Kind::Resolve, false, TransportOp::Dial},
                            "proxyconnect tcp: dial tcp: lookup " + f.proxy_host + ": no such host");
    case CURLE_COULDNT_CONNECT:
      switch (f.os_errno) {
        case ECONNREFUSED:
          return transportError({Kind::Refused, false, TransportOp::Dial},
                                dialPrefix(f) + "connect: connection refused");
        case ETIMEDOUT: return transportError({Kind::Timeout, true, TransportOp::Dial}, dialPrefix(f) + "i/o timeout");
        case 0: return transportError({Kind::Connect, false, TransportOp::Dial}, dialPrefix(f) + f.message);
        default:
          return transportError({Kind::Connect, false, TransportOp::Dial},
                                dialPrefix(f) + "connect: " + base::errnoText(f.os_errno));
      }
    case CURLE_OPERATION_TIMEDOUT:
      if (f.time_limit_ms > 0)
        return transportError({Kind::Timeout, true, TransportOp::Read},
                              "net/http: request time limit of " + std::to_string(f.time_limit_ms) + " ms exceeded");
      if (f.connected)
        return transportError({Kind::Timeout, true, TransportOp::Handshake}, "net/http: TLS handshake timeout");
      return transportError({Kind::Timeout, true, TransportOp::Dial}, dialPrefix(f) + "i/o timeout");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return tlsError(f);
    case CURLE_SEND_ERROR: return socketError(f, TransportOp::Write);
    case CURLE_RECV_ERROR: return socketError(f, TransportOp::Read);
    case CURLE_GOT_NOTHING: return transportError({Kind::Closed, false, TransportOp::Read}, "EOF");
    case CURLE_PARTIAL_FILE: return transportError({Kind::Closed, false, TransportOp::Read}, "unexpected EOF");
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_HTTP3:
    case CURLE_TOO_MANY_REDIRECTS: return transportError({Kind::Protocol, false, TransportOp::Read}, f.message);
    case CURLE_ABORTED_BY_CALLBACK:
      return transportError({Kind::Aborted, false, TransportOp::Other}, "request aborted");
    case CURLE_PROXY:
      return transportError({Kind::Connect, false, TransportOp::Dial}, "proxyconnect tcp: " + f.message);
    default: return transportError({Kind::Other, false, TransportOp::Other}, f.message);
  }
}

}  // namespace net
