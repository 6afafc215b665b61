// How the run's requests reach the GitHub API: signed in with a token
// (GITHUB_API_TOKEN, or REPOMIRROR_GITHUB_TOKEN_FROM's store) or as a GitHub
// App (REPOMIRROR_GITHUB_APP with REPOMIRROR_GITHUB_APP_KEY_FROM: the App's
// key read from its store, its installation token exchanged and kept), and,
// with REPOMIRROR_RATE_LIMIT=wait, through one rate-limit gate shared by
// every request of the run.
//
// The key and the tokens are secrets: no error text, and nothing this unit
// prints, holds them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "github/app_sign_in.h"
#include "github/client.h"
#include "github/rate_limit.h"
#include "mirror/context.h"
#include "mirror/run/github_token.h"

namespace mirror {

inline constexpr std::string_view kAppVariable = "REPOMIRROR_GITHUB_APP";
inline constexpr std::string_view kAppKeyFromVariable = "REPOMIRROR_GITHUB_APP_KEY_FROM";
// A rate-limit wait must end this long before the invocation's deadline when
// REPOMIRROR_DEADLINE_MARGIN does not say.
inline constexpr std::chrono::seconds kRateLimitMargin{30};
// Client IDs ("Iv23li...", "Iv1.0123...") and App IDs are short words of
// these characters.
inline constexpr std::size_t kMaxClientId = 64;

struct AppSignIn {
  github::AppIdentity app;
  TokenSource key_source;  // where the App's private key is kept
  std::string text;        // REPOMIRROR_GITHUB_APP's value, for error texts
};

// Who the run signs in as. Neither: GITHUB_API_TOKEN.
struct SignIn {
  std::optional<TokenSource> token_source;  // REPOMIRROR_GITHUB_TOKEN_FROM
  std::optional<AppSignIn> app;             // REPOMIRROR_GITHUB_APP
};

// "CLIENT_ID:INSTALLATION_ID": a client ID of up to kMaxClientId letters,
// digits, ".", "_" and "-", and an installation ID of 1 to 19 digits, not 0.
// Anything else fails as invalidSetting() does, naming the variable.
Result<github::AppIdentity> parseAppIdentity(std::string_view value);

// The sign-in settings, read and checked before anything is touched.
// REPOMIRROR_GITHUB_APP and REPOMIRROR_GITHUB_APP_KEY_FROM come together or
// not at all, and not with GITHUB_API_TOKEN (non-empty) or
// REPOMIRROR_GITHUB_TOKEN_FROM; each conflict is an "InvalidSetting" naming
// the variables.
Result<SignIn> signInFromEnv();

// What the run's GitHub clients are made with. Built once per run; shared by
// its threads.
class GitHubAccess {
 public:
  // Signs in as sign_in says, before the list is read: reads the token from
  // its store, or reads the App's key (cached for kTokenLifetime, like a
  // token; errors "GitHubAppKeyError" naming REPOMIRROR_GITHUB_APP_KEY_FROM)
  // and exchanges it for the first installation token (errors
  // "GitHubAppError" naming REPOMIRROR_GITHUB_APP). With
  // settings.rate_limit Wait the gate is made first, so the exchange waits
  // too; its waits end by the deadline less the margin (kRateLimitMargin when
  // none is set).
  static Result<std::unique_ptr<GitHubAccess>> signIn(const SignIn& sign_in, const RunContext& context);

  GitHubAccess(const GitHubAccess&) = delete;
  GitHubAccess& operator=(const GitHubAccess&) = delete;

  // A client for one repository's requests.
  [[nodiscard]] github::GitHubClient client() { return github::GitHubClient(*token_, *transport_, gate(), hosts_); }
  // Signed in as an App: the token is an installation token, which GitHub
  // refuses at GET /user.
  [[nodiscard]] bool installation() const { return installation_; }
  // The token the requests carry now (for git, which sends it itself): the
  // installation token, exchanged again when it is due.
  [[nodiscard]] Result<std::string> token() { return token_->get(); }
  // When the gate has given up waiting: the instant GitHub's limit resets.
  [[nodiscard]] std::optional<base::TimePoint> rateLimitShutUntil() const;

 private:
  explicit GitHubAccess(const RunContext& context);
  github::RateLimitGate* gate() { return gate_ ? &*gate_ : nullptr; }

  net::Transport* transport_;
  github::Hosts hosts_;  // the run's GitHub (REPOMIRROR_GITHUB_URL)
  net::Url api_base_;
  bool installation_ = false;
  std::optional<github::RateLimitGate> gate_;
  std::optional<github::RateLimitTransport> exchange_transport_;  // the App's exchange through the gate
  std::unique_ptr<github::AccessToken> token_;
};

}  // namespace mirror
