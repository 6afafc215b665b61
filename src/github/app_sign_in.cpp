/*
 * Turns an RSA private key in PEM form into short-lived bearer tokens. AppKey::parse comes first,
 * since signing needs its parsed key; from then on InstallationTokens::get drives the work. When
 * no kept token is fresh enough, it has exchangeAppToken sign a JWT through appJwt, post it and
 * check the token and expiry in the JSON answer. The result lives in the KeptToken supplied by the
 * caller, whose mutex guards it, so objects given the same KeptToken share one token. Failures
 * come back as Result values, and a failed exchange leaves nothing kept.
 */
#include "github/app_sign_in.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "net/bounded_body.h"

namespace github {
namespace {

using std::chrono::seconds;

base::Error keyError(std::string_view why) { return base::makeError("GitHubAppKeyError", std::string(why)); }
base::Error appError(std::string why) { return base::makeError("GitHubAppError", std::move(why)); }

// An encrypted key would make OpenSSL ask for a passphrase; there is none.
int noPassphrase(char*, int, int, void*) { return -1; }

// Rounds down, so 12.9 s gives 12; the JWT claims are written as whole seconds.
std::int64_t epochSeconds(base::TimePoint at) { return std::chrono::floor<seconds>(at).time_since_epoch().count(); }

// Bytes above 0x7F fail whether char is signed (they are below ' ') or unsigned (above '~'). Empty
// text passes, so callers test for that themselves.
bool isPrintable(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= ' ' && c <= '~'; });
}

// GitHub's "message" of a refused exchange, when it is short and printable
// enough to show ("Not Found", "Integration not found", "A JSON web token
// could not be decoded").
std::string refusalMessage(const nlohmann::json& document) {
  constexpr std::size_t kMaxShown = 200;
  // A body that failed to parse arrives here as a discarded value, which is not an object, and so
  // adds nothing to the error.
  if (!document.is_object()) return "";
  const auto message = document.find("message");
  if (message == document.end() || !message->is_string()) return "";
  const auto& text = message->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxShown || !isPrintable(text)) return "";
  return fmt::format(" ({})", net::quoted(text));
}

// Reads count decimal digits starting at at, so "07" gives 7; nullopt when the text is too short
// or holds anything else.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  const std::string_view part = text.substr(at, count);
  // Checked beforehand because from_chars would accept a leading minus and would stop quietly at
  // the first non-digit.
  if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  std::from_chars(part.data(), part.data() + part.size(), value);
  return value;
}

}  // namespace

Result<AppKey> AppKey::parse(std::string_view pem) {
  // The word stands in both encrypted forms, the PKCS#8 BEGIN line and the Proc-Type header of the
  // older one. Testing for it before parsing gives a more helpful error than the general one
  // below.
  if (pem.find("ENCRYPTED") != std::string_view::npos)
    return std::unexpected(keyError("the App's private key is encrypted; store it unencrypted (as GitHub gives it)"));
  // The BIO reads straight from pem's memory without copying it, so pem must stay alive until
  // parsing is done.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
  if (!bio) return std::unexpected(keyError("the App's private key cannot be read: out of memory"));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  ERR_clear_error();  // what OpenSSL noted about the text stays out of every later error
  if (raw == nullptr)
    return std::unexpected(
        keyError("the App's private key is not a PEM private key (want BEGIN RSA PRIVATE KEY or BEGIN PRIVATE KEY)"));
  // Ownership is taken before the type check, so the early return below frees the key too.
  std::shared_ptr<evp_pkey_st> key(raw, &EVP_PKEY_free);
  // An RSA-PSS key has an id of its own and is refused here as well; RS256 needs the plain RSA
  // type.
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA)
    return std::unexpected(
        keyError(fmt::format("the App's private key is a {} key, not RSA", EVP_PKEY_get0_type_name(raw))));
  return AppKey(std::move(key));
}

Result<std::string> AppKey::signRs256(std::string_view input) const {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // With a null output buffer, EVP_DigestSign only reports the largest signature size, 256 bytes
  // for a 2048-bit key. Padding is left at OpenSSL's default for RSA, PKCS#1 v1.5, which is what
  // RS256 means.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, input.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(keyError("signing with the App's private key failed"));
  }
  std::string signature(size, '\0');
  // Here size goes in as the buffer's capacity and comes out as the length written, hence the
  // resize afterwards.
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data, input.size()) !=
      1) {
    ERR_clear_error();
    return std::unexpected(keyError("signing with the App's private key failed"));
  }
  signature.resize(size);
  return signature;
}

std::string base64Url(std::string_view bytes) {
  // For example, the bytes FB FF are "+/8=" in plain Base64 and become "-_8".
  std::string text = base::base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

Result<std::string> appJwt(const AppKey& key, std::string_view client_id, base::TimePoint now) {
  // With now at 1000 s, iat is 940 and exp is 1540.
  const nlohmann::json claims = {{"iat", epochSeconds(now - kJwtBackdate)},
                                 {"exp", epochSeconds(now + kJwtLifetime)},
                                 {"iss", std::string(client_id)}};
  // The signature covers exactly this text, so the same string must go into the result; dumping
  // the claims a second time for the output would risk a mismatch.
  const std::string signed_part =
      fmt::format("{}.{}", base64Url(R"({"alg":"RS256","typ":"JWT"})"), base64Url(claims.dump()));
  ASSIGN_OR_RETURN(const std::string signature, key.signRs256(signed_part));
  return fmt::format("{}.{}", signed_part, base64Url(signature));
}

std::optional<base::TimePoint> parseUtcInstant(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  constexpr std::array<std::pair<std::size_t, char>, 5> kSeparators{
      {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}}};
  // Twenty is the 19 characters up to the seconds plus the Z. This check must come first, as it
  // keeps the fixed positions read below within the text.
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  for (const auto& [at, c] : kSeparators)
    if (text[at] != c) return std::nullopt;
  // In "2024-01-02T03:04:05.678Z", 24 characters long, this is the 4 characters ".678"; without a
  // fraction it is empty.
  const std::string_view fraction = text.substr(19, text.size() - 20);
  // A lone "." is refused. The fraction's digits are checked but not added, so the instant falls
  // on the whole second at or before the written one.
  if (!fraction.empty() && (fraction.size() < 2 || fraction[0] != '.' || !digits(fraction, 1, fraction.size() - 1)))
    return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses dates such as February 30. Second 60 is let through for leap seconds and counts
  // as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) + seconds(*second);
}

Result<InstallationToken> exchangeAppToken(net::Transport& transport, const net::Url& api_base, const AppKey& key,
                                           const AppIdentity& app, base::TimePoint now) {
  const std::string path = fmt::format("app/installations/{}/access_tokens", app.installation_id);
  auto target = api_base.resolve(path);
  if (!target) return std::unexpected(target.error());
  // Signed anew for each exchange, so the JWT's short life starts at the caller's now.
  ASSIGN_OR_RETURN(const std::string jwt, appJwt(key, app.client_id, now));
  net::Request request;
  request.method = net::Method::Post;
  request.url = *target;
  request.headers.set("Accept", kAppAccept);
  request.headers.set("User-Agent", kUserAgent);
  // Only to the API origin, as the token transport sends tokens.
  if (net::sameOrigin(*target, api_base)) request.headers.set("Authorization", "Bearer " + jwt);
  const std::string what = fmt::format("exchanging the App's JWT at POST /{}", path);
  auto answered = net::readBounded(transport, request, kMaxExchangeAnswer);
  // An overlong answer is reported as this exchange's own error with the original as its cause;
  // other transport errors pass through below as they are.
  if (!answered && net::isBodyTooLong(answered.error()))
    return std::unexpected(
        base::Error("GitHubAppError", fmt::format("{}: {}", what, answered.error().text()), {}, answered.error()));
  if (!answered) return std::unexpected(answered.error());
  const net::Response& answer = *answered;
  // Parsed before the status is looked at, because a refusal's message is taken from the same
  // document. Without exceptions, malformed JSON yields a discarded value that the object checks
  // turn away.
  const nlohmann::json document = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (answer.status != 201)
    return std::unexpected(
        appError(fmt::format("{}: unexpected status code: {}{}", what, answer.statusText(), refusalMessage(document))));
  const auto token = document.is_object() ? document.find("token") : document.end();
  // The token later goes into an Authorization header, so a control character or blank in it is
  // refused here. The object test stands first, so the iterator is not looked at for other kinds
  // of JSON.
  if (!document.is_object() || token == document.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty() || !isPrintable(token->get_ref<const std::string&>()) ||
      token->get_ref<const std::string&>().find(' ') != std::string::npos)
    return std::unexpected(appError(fmt::format("{}: the answer holds no usable \"token\"", what)));
  const auto expires = document.find("expires_at");
  const auto expires_at = expires != document.end() && expires->is_string()
                              ? parseUtcInstant(expires->get_ref<const std::string&>())
                              : std::nullopt;
  if (!expires_at) return std::unexpected(appError(fmt::format("{}: the answer holds no usable \"expires_at\"", what)));
  return InstallationToken{token->get<std::string>(), *expires_at};
}

// The transport, world and kept token are held by pointer and must outlive this object; the key,
// identity and URL are its own.
InstallationTokens::InstallationTokens(AppKey key, AppIdentity app, net::Url api_base, net::Transport& transport,
                                       const base::World& world, KeptToken& kept)
    : key_(std::move(key)),
      app_(std::move(app)),
      api_base_(std::move(api_base)),
      transport_(&transport),
      world_(&world),
      kept_(&kept) {}

Result<std::string> InstallationTokens::get() {
  // Held across the network exchange too, so a thread that waited finds the new token and returns
  // it.
  const std::lock_guard lock(kept_->mutex);
  // Read after the lock is taken, so time spent waiting counts against the kept token's age.
  const base::TimePoint now = world_->now();
  // A token expiring at 13:00 is handed out before 12:55; from 12:55 on it is replaced.
  if (kept_->token && now < kept_->token->expires_at - kTokenRenewal) return kept_->token->token;
  // Dropped before the exchange, so if that fails the error is returned and the next call tries
  // again.
  kept_->token.reset();
  ASSIGN_OR_RETURN(InstallationToken fresh, exchangeAppToken(*transport_, api_base_, key_, app_, now));
  kept_->token = std::move(fresh);
  return kept_->token->token;
}

}  // namespace github
