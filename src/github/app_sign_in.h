// Signing in as a GitHub App: the App's RSA private key, the JWT it signs
// (RS256), the exchange of that JWT for an installation token (POST
// app/installations/ID/access_tokens), and the installation token kept for
// the requests of a run and exchanged again shortly before it expires.
//
// Hand-written on OpenSSL's EVP signing: a JWT of three fixed claims is three
// base64url parts joined by dots, and needs no JWT library.
//
// The key and the tokens are secrets: no error text holds any of their bytes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "github/client.h"
#include "net/http.h"
#include "net/url.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace github {

// The JWT's iat lies this far in the past, for clocks that run behind
// GitHub's; its exp this far ahead (GitHub takes at most 10 minutes).
inline constexpr std::chrono::seconds kJwtBackdate{60};
inline constexpr std::chrono::minutes kJwtLifetime{9};
// An installation token is used until this long before its expires_at.
inline constexpr std::chrono::minutes kTokenRenewal{5};
// The exchange's answer is a few hundred bytes (the token, its expiry and
// the permissions); anything longer is not an answer of GitHub's.
inline constexpr std::size_t kMaxExchangeAnswer = 64 * 1024;
inline constexpr std::string_view kAppAccept = "application/vnd.github+json";

// The App's private key. Copies share the one parsed key.
class AppKey {
 public:
  // A PEM private key, PKCS#1 ("BEGIN RSA PRIVATE KEY") or PKCS#8 ("BEGIN
  // PRIVATE KEY", unencrypted), of type RSA. Errors (type
  // "GitHubAppKeyError") say what is wrong and hold none of the text.
  static Result<AppKey> parse(std::string_view pem);
  // The RSASSA-PKCS1-v1_5 signature with SHA-256 of input.
  [[nodiscard]] Result<std::string> signRs256(std::string_view input) const;

 private:
  explicit AppKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// Unpadded Base64 with the URL and file name alphabet (RFC 4648 section 5).
[[nodiscard]] std::string base64Url(std::string_view bytes);

// The App's JWT at now: header {"alg":"RS256","typ":"JWT"}, claims iat
// (now - kJwtBackdate), exp (now + kJwtLifetime) in whole epoch seconds and
// iss (client_id, a string), signed with key.
[[nodiscard]] Result<std::string> appJwt(const AppKey& key, std::string_view client_id, base::TimePoint now);

struct AppIdentity {
  std::string client_id;        // the App's client ID (or its numeric App ID)
  std::string installation_id;  // decimal digits
};

struct InstallationToken {
  std::string token;
  base::TimePoint expires_at;
};

// Signs a JWT at now and exchanges it: POST app/installations/ID/access_tokens
// resolved against api_base, with "Authorization: Bearer JWT", through
// transport (the JWT is sent to api_base's origin only). The answer must be
// a 201 whose JSON object holds "token" (printable ASCII, no blank) and
// "expires_at" (YYYY-MM-DDTHH:MM:SSZ). Errors: the transport's unchanged;
// "GitHubAppError" for another status (GitHub's message quoted when it is
// short and printable), an unreadable answer, or one longer than
// kMaxExchangeAnswer (its cause then net::bodyTooLongError).
[[nodiscard]] Result<InstallationToken> exchangeAppToken(net::Transport& transport, const net::Url& api_base,
                                                         const AppKey& key, const AppIdentity& app,
                                                         base::TimePoint now);

// An UTC instant written YYYY-MM-DDTHH:MM:SSZ, with an optional fraction of
// a second; nullopt for anything else.
[[nodiscard]] std::optional<base::TimePoint> parseUtcInstant(std::string_view text);

// Where an installation token is kept, by whoever outlives the run (a
// process may serve many runs of the same App).
struct KeptToken {
  std::mutex mutex;
  std::optional<InstallationToken> token;
};

// The installation token of the requests of a run: the kept one while
// world.now() is before its expires_at less kTokenRenewal, else a new one
// from exchangeAppToken, kept for the next ask. A token just exchanged is
// handed out even when GitHub gave it a shorter life. One exchange at a
// time: concurrent requests wait for it rather than each exchanging.
class InstallationTokens final : public AccessToken {
 public:
  InstallationTokens(AppKey key, AppIdentity app, net::Url api_base, net::Transport& transport,
                     const base::World& world, KeptToken& kept);
  Result<std::string> get() override;

 private:
  AppKey key_;
  AppIdentity app_;
  net::Url api_base_;
  net::Transport* transport_;
  const base::World* world_;
  KeptToken* kept_;
};

}  // namespace github
