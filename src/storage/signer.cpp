// Hand-written SigV4 signer (see signer.h for why). The canonical request is
// built in one pass over the request with few allocations: signing runs once
// per attempt of every S3 request, upload parts included. Both forms share
// every step but the canonical path and the payload-hash header.
#include "storage/signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "storage/aws_error.h"

namespace storage {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kS3Service = "s3";
constexpr std::string_view kTerminator = "aws4_request";
constexpr std::string_view kSecurityTokenHeader = "X-Amz-Security-Token";

// Headers that are never signed: the signature itself, fields that proxies
// and tracing rewrite, and hop-by-hop fields the transport adds, drops or
// rewrites on its own (HTTP/2 forbids most of them), which S3 would then see
// differently from what was signed.
constexpr std::array<std::string_view, 10> kUnsignedHeaders = {
    "authorization",    "user-agent", "x-amzn-trace-id",   "expect", "connection", "keep-alive",
    "proxy-connection", "te",         "transfer-encoding", "upgrade"};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a valid "%XX" escape at text[i], or -1.
int escapeAt(std::string_view text, std::size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int high = hexValue(text[i + 1]);
  const int low = hexValue(text[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

void appendEncoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

void appendUriEncoded(std::string& out, std::string_view bytes, Slash slash) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (c == '/' && slash == Slash::Keep))
      out += ch;
    else
      appendEncoded(out, c);
  }
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const int byte = escapeAt(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The path as sent, in the form S3 recomputes: each byte that is not
// unreserved percent-encoded exactly once, "/" kept, existing escapes kept
// (with upper-case hex; an escaped unreserved byte is written plainly).
void appendCanonicalPath(std::string& out, std::string_view raw_path) {
  if (raw_path.empty()) {
    out += '/';
    return;
  }
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw_path[i]);
    if (const int byte = escapeAt(raw_path, i); byte >= 0) {
      if (isUnreserved(static_cast<unsigned char>(byte)))
        out += static_cast<char>(byte);
      else
        appendEncoded(out, static_cast<unsigned char>(byte));
      i += 2;
    } else if (isUnreserved(c) || c == '/') {
      out += raw_path[i];
    } else {
      appendEncoded(out, c);
    }
  }
}

// The path as the other services recompute it: "." and empty segments
// dropped, ".." removing the segment before it (never above the root), a
// trailing "/" kept; then every byte but the unreserved ones and "/" encoded,
// "%" of the escapes as sent included, so the path is encoded a second time.
void appendNormalizedPath(std::string& out, std::string_view raw_path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= raw_path.size()) {
    std::size_t end = raw_path.find('/', start);
    if (end == std::string_view::npos) end = raw_path.size();
    const std::string_view segment = raw_path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  out += '/';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    appendUriEncoded(out, segments[i], Slash::Encode);
  }
  if (!segments.empty() && raw_path.ends_with('/')) out += '/';
}

// Query parameters decoded, then encoded again, sorted by name and value.
void appendCanonicalQuery(std::string& out, std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view pair = raw_query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      std::string name;
      std::string value;
      appendUriEncoded(name, percentDecoded(pair.substr(0, eq)), Slash::Encode);
      if (eq != std::string_view::npos) appendUriEncoded(value, percentDecoded(pair.substr(eq + 1)), Slash::Encode);
      params.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  std::sort(params.begin(), params.end());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '&';
    out += params[i].first;
    out += '=';
    out += params[i].second;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Leading and trailing blanks trimmed, runs of inner blanks made one space.
void appendCanonicalValue(std::string& out, std::string_view value) {
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  bool in_blank = false;
  for (const char c : value) {
    if (isBlank(c)) {
      in_blank = true;
      continue;
    }
    if (in_blank) out += ' ';
    in_blank = false;
    out += c;
  }
}

// The Host field as the transport sends it: the URL's host, without a port
// that is the scheme's default.
std::string hostValue(const net::Url& url) {
  const std::string port = url.port();
  if ((url.scheme() == "https" && port == "443") || (url.scheme() == "http" && port == "80"))
    return url.host().substr(0, url.host().size() - port.size() - 1);
  return url.host();
}

bool isUnsigned(std::string_view lower_name) {
  return std::find(kUnsignedHeaders.begin(), kUnsignedHeaders.end(), lower_name) != kUnsignedHeaders.end();
}

}  // namespace

std::string uriEncode(std::string_view bytes, Slash slash) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  appendUriEncoded(out, bytes, slash);
  return out;
}

CanonicalRequest canonicalRequest(const net::Request& request, std::string_view payload_sha256_hex, SigningForm form) {
  // (lower-case name, value) in request order; a stable sort keeps the order
  // of repeated fields, whose values are then joined by commas.
  std::vector<std::pair<std::string, std::string_view>> fields;
  fields.reserve(request.headers.entries().size() + 1);
  bool has_host = false;
  for (const auto& [name, value] : request.headers.entries()) {
    std::string lower = base::asciiLower(name);
    if (isUnsigned(lower)) continue;
    has_host = has_host || lower == "host";
    fields.emplace_back(std::move(lower), value);
  }
  const std::string host = has_host ? std::string() : hostValue(request.url);
  if (!has_host) fields.emplace_back("host", host);
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  CanonicalRequest canonical;
  std::string& text = canonical.text;
  text.reserve(512);
  text += net::methodName(request.method);
  text += '\n';
  if (form == SigningForm::S3)
    appendCanonicalPath(text, request.url.rawPath());
  else
    appendNormalizedPath(text, request.url.rawPath());
  text += '\n';
  appendCanonicalQuery(text, request.url.rawQuery());
  text += '\n';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const bool repeated = i > 0 && fields[i].first == fields[i - 1].first;
    if (repeated) {
      text += ',';
    } else {
      if (i > 0) {
        text += '\n';
        canonical.signed_headers += ';';
      }
      text += fields[i].first;
      text += ':';
      canonical.signed_headers += fields[i].first;
    }
    appendCanonicalValue(text, fields[i].second);
  }
  text += "\n\n";
  text += canonical.signed_headers;
  text += '\n';
  text += payload_sha256_hex;
  return canonical;
}

std::string amzDate(std::chrono::sys_seconds at) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(at - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string scopeDate(std::chrono::sys_seconds at) { return amzDate(at).substr(0, 8); }

std::string stringToSign(std::string_view canonical_request_text, const SigningScope& scope,
                         std::chrono::sys_seconds at) {
  const std::string date = amzDate(at);
  return fmt::format("{}\n{}\n{}/{}/{}/{}\n{}", kAlgorithm, date, std::string_view(date).substr(0, 8), scope.region,
                     scope.service, kTerminator, sha256Hex(canonical_request_text));
}

base::Sha256Digest signingKey(std::string_view secret_access_key, std::string_view date8, const SigningScope& scope) {
  std::string secret;
  secret.reserve(4 + secret_access_key.size());
  secret += "AWS4";
  secret += secret_access_key;
  const auto bytes = [](const base::Sha256Digest& key) {
    return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  };
  auto key = base::hmacSha256(secret, date8);
  key = base::hmacSha256(bytes(key), scope.region);
  key = base::hmacSha256(bytes(key), scope.service);
  key = base::hmacSha256(bytes(key), kTerminator);
  std::fill(secret.begin(), secret.end(), '\0');
  return key;
}

std::string signature(const base::Sha256Digest& signing_key, std::string_view string_to_sign) {
  return base::hexLower(base::hmacSha256(
      std::string_view(reinterpret_cast<const char*>(signing_key.data()), signing_key.size()), string_to_sign));
}

namespace {

// The core both forms share: date, token, canonical request, signature.
Status sign(net::Request& request, const Credentials& credentials, const SigningScope& scope, SigningForm form,
            std::chrono::sys_seconds at, std::string_view payload_sha256_hex) {
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
    return std::unexpected(emptyCredentialsError());
  const std::string date = amzDate(at);
  const std::string_view date8 = std::string_view(date).substr(0, 8);
  request.headers.set("X-Amz-Date", date);
  if (form == SigningForm::S3)
    request.headers.set("X-Amz-Content-Sha256", payload_sha256_hex);
  else
    request.headers.remove("X-Amz-Content-Sha256");
  if (credentials.session_token.empty()) {
    request.headers.remove(kSecurityTokenHeader);
  } else {
    request.headers.set(kSecurityTokenHeader, credentials.session_token);
    // The token goes only where the signature goes: a redirect to another
    // host drops it together with Authorization.
    std::vector<std::string>& credential_headers = request.credential_headers;
    if (std::find(credential_headers.begin(), credential_headers.end(), kSecurityTokenHeader) ==
        credential_headers.end())
      credential_headers.emplace_back(kSecurityTokenHeader);
  }

  const CanonicalRequest canonical = canonicalRequest(request, payload_sha256_hex, form);
  const std::string to_sign = stringToSign(canonical.text, scope, at);
  const std::string signed_with = signature(signingKey(credentials.secret_access_key, date8, scope), to_sign);
  request.headers.set("Authorization", fmt::format("{} Credential={}/{}/{}/{}/{}, SignedHeaders={}, Signature={}",
                                                   kAlgorithm, credentials.access_key_id, date8, scope.region,
                                                   scope.service, kTerminator, canonical.signed_headers, signed_with));
  return base::ok();
}

}  // namespace

Status signRequest(net::Request& request, const Credentials& credentials, std::string_view region,
                   std::chrono::sys_seconds at, std::string_view payload_sha256_hex) {
  return sign(request, credentials, {region, kS3Service}, SigningForm::S3, at, payload_sha256_hex);
}

Status signPlainRequest(net::Request& request, const Credentials& credentials, const SigningScope& scope,
                        std::chrono::sys_seconds at, std::string_view payload_sha256_hex) {
  return sign(request, credentials, scope, SigningForm::Plain, at, payload_sha256_hex);
}

}  // namespace storage
