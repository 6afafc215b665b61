// Hand-written URL parser: its callers need Go's net/url behaviour (the host
// kept as written with its port, the path decoded, Go's refusals and error
// wording), and no packaged C++ parser reproduces it. Resolution is RFC 3986 5.2 run on
// the escaped path, so an escaped "/" never becomes a segment boundary.
#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/ascii.h"

namespace net {
namespace {

// The parts of a URL the escaping rules differ for.
enum class Part { Path, Host, UserPassword, Fragment };

// A reason why a text does not parse; becomes the text after `parse "URL": `.
using Reason = std::string;

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be percent-escaped when written into part.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host) {
    // Sub-delimiters of a reg-name, plus ":" and "[]" since the host field
    // carries the port and IPv6 literals, and "<>\"" which Go also lets by.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::Path: return c == '?';
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment: return false;
        case Part::Host: break;
      }
      break;
    default: break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Decodes the percent-escapes of text. A "%" not followed by two hex digits
// is refused everywhere; in a host only non-ASCII bytes (and "%25" of an IPv6
// zone) may be escaped, and characters that cannot be part of a host are
// refused.
std::expected<std::string, Reason> unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
        return std::unexpected("invalid URL escape " + quoted(text.substr(i, 3)));
      if (part == Part::Host && unhex(text[i + 1]) < 8 && text.substr(i, 3) != "%25")
        return std::unexpected("invalid URL escape " + quoted(text.substr(i, 3)));
      out += static_cast<char>(unhex(text[i + 1]) << 4 | unhex(text[i + 2]));
      i += 3;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (part == Part::Host && byte < 0x80 && shouldEscape(byte, part))
      return std::unexpected("invalid character " + quoted(text.substr(i, 1)) + " in host name");
    out += c;
    ++i;
  }
  return out;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (shouldEscape(byte, part)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether text as written may be kept as the escaped form of its part:
// every byte is either allowed there unescaped or part of an escape.
bool validEncoded(std::string_view text, Part part) {
  return std::all_of(text.begin(), text.end(), [part](char c) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': return true;
      default: return !shouldEscape(static_cast<unsigned char>(c), part);
    }
  });
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// An empty port or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The validity checks of a host field; the host itself is kept as written.
std::expected<void, Reason> checkHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!validOptionalPort(port)) return std::unexpected("invalid port " + quoted(port) + " after host");
  if (auto decoded = unescape(host, Part::Host); !decoded) return std::unexpected(decoded.error());
  return {};
}

bool validUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    if (isAlnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

std::expected<void, Reason> checkUserinfo(std::string_view userinfo) {
  if (!validUserinfo(userinfo)) return std::unexpected("net/url: invalid userinfo");
  const auto colon = userinfo.find(':');
  if (auto user = unescape(userinfo.substr(0, colon), Part::UserPassword); !user) return std::unexpected(user.error());
  if (colon != std::string_view::npos)
    if (auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword); !password)
      return std::unexpected(password.error());
  return {};
}

// RFC 3986 5.2.4. Empty segments are kept; a ".." above the root is dropped.
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  const auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  std::size_t at = 0;  // in is consumed from the front
  while (at < in.size()) {
    const std::string_view rest(in.data() + at, in.size() - at);
    if (rest.starts_with("../")) {
      at += 3;
    } else if (rest.starts_with("./")) {
      at += 2;
    } else if (rest.starts_with("/./")) {
      at += 2;
    } else if (rest == "/.") {
      in.replace(at, 2, "/");
    } else if (rest.starts_with("/../")) {
      at += 3;
      dropLastSegment();
    } else if (rest == "/..") {
      in.replace(at, 3, "/");
      dropLastSegment();
    } else if (rest == "." || rest == "..") {
      at = in.size();
    } else {
      const auto end = rest.find('/', 1);
      const std::size_t length = end == std::string_view::npos ? rest.size() : end;
      out.append(rest.substr(0, length));
      at += length;
    }
  }
  return out;
}

// Go's strconv.IsPrint, for the code points that occur in practice: the
// C1 controls, Unicode's blanks other than the ASCII space, the format
// characters, private use and the non-characters are not printable.
bool printable(std::uint32_t rune) {
  if (rune < 0x20 || rune == 0x7f) return false;
  if (rune < 0x7f) return true;
  if (rune <= 0xa0 || rune == 0xad) return false;
  if (rune == 0x1680 || rune == 0x180e || (rune >= 0x2000 && rune <= 0x200f)) return false;
  if ((rune >= 0x2028 && rune <= 0x202f) || (rune >= 0x205f && rune <= 0x206f) || rune == 0x3000) return false;
  if ((rune >= 0xe000 && rune <= 0xf8ff) || rune == 0xfeff || (rune >= 0xfff9 && rune <= 0xfffb)) return false;
  if ((rune & 0xfffe) == 0xfffe || (rune >= 0xfdd0 && rune <= 0xfdef) || rune >= 0xf0000) return false;
  return true;
}

// Decodes one UTF-8 sequence at text[at]; 0 as length means invalid.
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t rune = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, rune = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, rune = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    rune = rune << 6 | (byte(i) & 0x3f);
  }
  if (rune < minimum || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return {0, 0};
  return {rune, length};
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto [rune, length] = decodeRune(text, at);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (printable(rune)) {
      out.append(text.substr(at, length));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x80)
            out += fmt::format("\\x{:02x}", rune);
          else if (rune < 0x10000)
            out += fmt::format("\\u{:04x}", rune);
          else
            out += fmt::format("\\U{:08x}", rune);
      }
    }
    at += length;
  }
  out += '"';
  return out;
}

base::Error urlError(std::string_view op, std::string_view url, std::string_view reason) {
  return base::Error("UrlError", fmt::format("{} {}: {}", op, quoted(url), reason),
                     UrlFault{std::string(op), std::string(url), std::string(reason)});
}

const UrlFault* urlFault(const base::Error& error) { return error.detail<UrlFault>(); }

namespace {

// Takes a leading scheme off rest and returns it in lower case, "" when there
// is none. A scheme is letters, digits, "+", "-" and "." before the first ":",
// beginning with a letter; anything else before a ":" means no scheme.
std::expected<std::string, Reason> takeScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      std::string scheme = base::asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      return scheme;
    }
    break;
  }
  return std::string();
}

// The authority after "//", checked; userinfo is set when an "@" is present.
struct Authority {
  std::optional<std::string_view> userinfo;
  std::string_view host;
};

// Takes "//authority" off rest, leaving the path that follows it.
std::expected<Authority, Reason> takeAuthority(std::string_view& rest) {
  std::string_view authority = rest.substr(2);
  rest = {};
  if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
    rest = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  Authority taken{.userinfo = std::nullopt, .host = authority};
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    taken.host = authority.substr(at + 1);
    taken.userinfo = authority.substr(0, at);
  }
  if (auto checked = checkHost(taken.host); !checked) return std::unexpected(checked.error());
  if (taken.userinfo)
    if (auto checked = checkUserinfo(*taken.userinfo); !checked) return std::unexpected(checked.error());
  return taken;
}

// A field decoded, and its escaped form: as written when that is a valid
// encoding, else escaped again from the decoded text.
struct DecodedField {
  std::string text;
  std::string raw;
};

std::expected<DecodedField, Reason> decodeField(std::string_view written, Part part) {
  auto decoded = unescape(written, part);
  if (!decoded) return std::unexpected(decoded.error());
  std::string raw = validEncoded(written, part) ? std::string(written) : escape(*decoded, part);
  return DecodedField{.text = std::move(*decoded), .raw = std::move(raw)};
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  const auto fail = [text](std::string_view reason) -> Result<Url> {
    return std::unexpected(urlError("parse", text, reason));
  };
  if (hasControl(text)) return fail("net/url: invalid control character in URL");

  Url url;
  std::string_view rest = text;
  std::string_view fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment_ = true;
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  auto scheme = takeScheme(rest);
  if (!scheme) return fail(scheme.error());
  url.scheme_ = std::move(*scheme);

  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.has_query_ = true;
    url.raw_query_ = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme_.empty()) {
      url.opaque_ = rest;  // a rootless path: "mailto:a@b"
      rest = {};
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // "cache_object:foo/bar" would otherwise be read as a scheme later on.
      return fail("first path segment in URL cannot contain colon");
    }
  }

  // Without a scheme, "///x" is a path; with one it is an empty authority.
  if (rest.starts_with("//") && (!url.scheme_.empty() || !rest.starts_with("///"))) {
    auto authority = takeAuthority(rest);
    if (!authority) return fail(authority.error());
    url.has_authority_ = true;
    url.has_userinfo_ = authority->userinfo.has_value();
    if (authority->userinfo) url.userinfo_ = *authority->userinfo;
    url.host_ = authority->host;
  }

  auto path = decodeField(rest, Part::Path);
  if (!path) return fail(path.error());
  url.path_ = std::move(path->text);
  url.raw_path_ = std::move(path->raw);

  if (url.has_fragment_) {
    auto decoded = decodeField(fragment, Part::Fragment);
    if (!decoded) return fail(decoded.error());
    url.fragment_ = std::move(decoded->text);
    url.raw_fragment_ = std::move(decoded->raw);
  }
  return url;
}

Url Url::resolve(const Url& reference) const {
  // RFC 3986 5.2.2, on escaped paths.
  Url target = reference;
  std::string raw_path;
  if (!reference.scheme_.empty() || reference.has_authority_) {
    if (reference.scheme_.empty()) target.scheme_ = scheme_;
    raw_path = removeDotSegments(reference.raw_path_);
  } else {
    target.scheme_ = scheme_;
    target.has_authority_ = has_authority_;
    target.has_userinfo_ = has_userinfo_;
    target.userinfo_ = userinfo_;
    target.host_ = host_;
    if (reference.raw_path_.empty()) {
      raw_path = raw_path_;
      target.opaque_ = opaque_;
      if (!reference.has_query_) {
        target.has_query_ = has_query_;
        target.raw_query_ = raw_query_;
      }
    } else if (reference.raw_path_.starts_with('/')) {
      raw_path = removeDotSegments(reference.raw_path_);
    } else {
      // Merge (5.2.3): the reference replaces the base's last segment.
      std::string merged;
      if (has_authority_ && raw_path_.empty()) {
        merged = "/";
      } else if (const auto slash = raw_path_.rfind('/'); slash != std::string::npos) {
        merged = raw_path_.substr(0, slash + 1);
      }
      merged += reference.raw_path_;
      raw_path = removeDotSegments(merged);
    }
  }
  // Both inputs were valid escaped paths, so decoding cannot fail.
  auto path = unescape(raw_path, Part::Path);
  target.path_ = path ? std::move(*path) : raw_path;
  target.raw_path_ = std::move(raw_path);
  return target;
}

Result<Url> Url::resolve(std::string_view reference) const {
  ASSIGN_OR_RETURN(const Url parsed, parse(reference));
  return resolve(parsed);
}

std::string Url::toString() const {
  std::string out;
  if (!scheme_.empty()) {
    out += scheme_;
    out += ':';
  }
  if (!opaque_.empty()) {
    out += opaque_;
  } else {
    if (has_authority_) {
      out += "//";
      if (has_userinfo_) {
        out += userinfo_;
        out += '@';
      }
      out += host_;
    }
    if (!raw_path_.empty() && raw_path_[0] != '/' && has_authority_) out += '/';
    // A relative path whose first segment holds a colon would read back as
    // a scheme; "./" keeps it a path.
    if (out.empty() && raw_path_.substr(0, raw_path_.find('/')).find(':') != std::string::npos) out += "./";
    out += raw_path_;
  }
  if (has_query_) {
    out += '?';
    out += raw_query_;
  }
  if (has_fragment_) {
    out += '#';
    out += raw_fragment_;
  }
  return out;
}

std::string Url::hostname() const {
  std::string_view host = host_;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string Url::port() const {
  const std::string_view host = host_;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon)))
    return std::string(host.substr(colon + 1));
  return "";
}

std::string Url::requestTarget() const {
  // Built by appends into a reserved string: GCC 12 at -O3 misreports
  // -Wrestrict for copies and short literals assigned here (GCC bug 105329).
  const std::string& path = opaque_.empty() ? raw_path_ : opaque_;
  std::string target;
  target.reserve(path.size() + raw_query_.size() + 2);
  target.append(path.empty() ? std::string_view("/") : std::string_view(path));
  if (has_query_) {
    target += '?';
    target += raw_query_;
  }
  return target;
}

namespace {

std::string effectivePort(const Url& url) {
  std::string port = url.port();
  if (!port.empty()) return port;
  if (url.scheme() == "https") return "443";
  if (url.scheme() == "http") return "80";
  return "";
}

}  // namespace

bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && base::equalsIgnoringCase(a.hostname(), b.hostname()) &&
         effectivePort(a) == effectivePort(b);
}

}  // namespace net
