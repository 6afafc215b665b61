/*
 * Decides how the run signs in to GitHub and builds the shared access object its clients come
 * from. The environment is first reduced to a SignIn, either an App or a token source; signIn then
 * reads the token, or reads the App's key and exchanges it for an installation token. Keys and
 * installation tokens live in process-wide stores, so later runs in the same process can reuse
 * them. The optional rate-limit gate is built before either path starts.
 */
#include "mirror/run/github_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/digest.h"
#include "base/env.h"
#include "mirror/run/settings.h"
#include "mirror/transcript.h"

namespace mirror {
namespace {

constexpr std::size_t kMaxInstallationDigits = 19;  // GitHub's ids are 64-bit integers

base::Error badApp(std::string_view value) {
  return invalidSetting(
      kAppVariable, value,
      "want CLIENT_ID:INSTALLATION_ID (the App's client ID, a colon, the number of its installation)");
}

bool isClientIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The App's keys by source, read at most once per kTokenLifetime, as tokens are.
TokenCache& keyCache() {
  // A function-local static is initialised once, even with several threads, and lives until the
  // process ends.
  static TokenCache cache;
  return cache;
}

// Installation tokens outlive the run: kept per API, App, installation and
// key, so a process serving many runs exchanges once an hour, and a new key
// gets a new token.
github::KeptToken& keptToken(const net::Url& api_base, const github::AppIdentity& app, std::string_view pem) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<github::KeptToken>, std::less<>> kept;
  // The private key enters the map key only as its SHA-256 digest, so the map does not hold the
  // key text.
  const std::string key =
      fmt::format("{}\n{}\n{}\n{}", api_base.toString(), app.client_id, app.installation_id, base::sha256Hex(pem));
  // The lock covers only finding or creating the slot. The returned reference stays valid after
  // it, because entries are not erased and each KeptToken sits behind its own pointer.
  const std::lock_guard lock(mutex);
  auto& slot = kept[key];
  if (!slot) slot = std::make_unique<github::KeptToken>();
  return *slot;
}

// Names the variable and its value, which says where the key is kept, and attaches the cause.
base::Error keyError(const TokenSource& source, const base::Error& cause) {
  return base::Error("GitHubAppKeyError", fmt::format("{}={}: {}", source.variable, source.text, cause.text()), {},
                     cause);
}

// With a deadline of 10:15:00 and no margin set, waits end by 10:14:30. Without a deadline there
// is no such limit.
std::optional<base::TimePoint> latestWaitEnd(const RunContext& context) {
  if (!context.invocation.deadline) return std::nullopt;
  return *context.invocation.deadline - context.settings.deadline_margin.value_or(kRateLimitMargin);
}

}  // namespace

Result<github::AppIdentity> parseAppIdentity(std::string_view value) {
  // Splits at the first colon. A second one lands in the installation part, where the digit check
  // refuses it.
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::unexpected(badApp(value));
  const std::string_view client = value.substr(0, colon), installation = value.substr(colon + 1);
  // Refusing a leading zero rules out both "0" and padded forms such as "007", so one installation
  // has one spelling in the token map's key.
  if (client.empty() || client.size() > kMaxClientId || !std::ranges::all_of(client, isClientIdCharacter) ||
      installation.empty() || installation.size() > kMaxInstallationDigits ||
      !std::ranges::all_of(installation, [](char c) { return c >= '0' && c <= '9'; }) || installation[0] == '0')
    return std::unexpected(badApp(value));
  return github::AppIdentity{std::string(client), std::string(installation)};
}

Result<SignIn> signInFromEnv() {
  const auto app = base::env::lookup(kAppVariable);
  const auto key_from = base::env::lookup(kAppKeyFromVariable);
  SignIn sign_in;
  if (app || key_from) {
    // Reached when at least one of the two is set, so a missing one means half a configuration.
    if (!app || !key_from)
      return std::unexpected(
          settingError(fmt::format("{} and {} go together: set both to sign in as a GitHub App, or "
                                   "neither",
                                   kAppVariable, kAppKeyFromVariable)));
    ASSIGN_OR_RETURN(github::AppIdentity identity, parseAppIdentity(*app));
    ASSIGN_OR_RETURN(TokenSource key_source, parseTokenSource(*key_from, kAppKeyFromVariable));
    // Replaces the error type from parsing, so the source is marked as the App's key rather than
    // as a token.
    key_source.error_type = "GitHubAppKeyError";
    if (!base::env::get("GITHUB_API_TOKEN").empty())
      return std::unexpected(settingError(fmt::format(
          "{} and GITHUB_API_TOKEN are both set: sign in one way (leave GITHUB_API_TOKEN empty to sign in as the App)",
          kAppVariable)));
    if (base::env::lookup(kTokenFromVariable))
      return std::unexpected(
          settingError(fmt::format("{} and {} are both set: sign in one way (unset {} to sign in as the App)",
                                   kAppVariable, kTokenFromVariable, kTokenFromVariable)));
    // The identity and key source are moved, while the raw setting is copied for later error
    // texts.
    sign_in.app = AppSignIn{std::move(identity), std::move(key_source), *app};
    return sign_in;
  }
  ASSIGN_OR_RETURN(sign_in.token_source, tokenSourceFromEnv());
  return sign_in;
}

GitHubAccess::GitHubAccess(const RunContext& context)
    : transport_(&context.transport), hosts_(context.settings.github), api_base_(hosts_.api) {
  // The exchange transport is made from the gate, so the gate must exist first. In other modes
  // both stay empty, and clients are given a null gate.
  if (context.settings.rate_limit == RateLimit::Wait) {
    gate_.emplace(context.world(), latestWaitEnd(context), [](std::string_view line) { printLine(line); });
    exchange_transport_.emplace(*gate_, api_base_, context.transport);
  }
}

Result<std::unique_ptr<GitHubAccess>> GitHubAccess::signIn(const SignIn& sign_in, const RunContext& context) {
  // The constructor is private, which std::make_unique cannot call.
  std::unique_ptr<GitHubAccess> access(new GitHubAccess(context));
  if (!sign_in.app) {
    ASSIGN_OR_RETURN(std::string token,
                     githubToken(sign_in.token_source, context.session, context.client, context.invocation.deadline));
    access->token_ = std::make_unique<github::FixedToken>(std::move(token));
    return access;
  }
  const AppSignIn& app = *sign_in.app;
  // One bound serves both the wait on the cache and the store read inside it.
  const storage::AttemptBound bound = storeReadBound(context.world(), context.invocation.deadline);
  ASSIGN_OR_RETURN(const std::string pem, keyCache().get(
                                              app.key_source, context.world(),
                                              [&](const TokenSource& source) {
                                                return readStoredText(source, context.session, context.client, bound);
                                              },
                                              bound.until));
  auto key = github::AppKey::parse(pem);
  // The key is parsed on each sign-in, also when its text came from the cache.
  if (!key) return std::unexpected(keyError(app.key_source, key.error()));
  net::Transport& exchange =
      access->exchange_transport_ ? static_cast<net::Transport&>(*access->exchange_transport_) : context.transport;
  // The access object is on the heap, so its exchange transport and API base keep their addresses
  // when the pointer is returned to the caller.
  auto tokens =
      std::make_unique<github::InstallationTokens>(*std::move(key), app.app, access->api_base_, exchange,
                                                   context.world(), keptToken(access->api_base_, app.app, pem));
  // The first token now, so a wrong installation or key fails the run
  // before the list is read.
  if (auto first = tokens->get(); !first)
    return std::unexpected(base::Error(
        "GitHubAppError", fmt::format("{}={}: {}", kAppVariable, app.text, first.error().text()), {}, first.error()));
  // Set only after the first token was obtained, so a failed exchange returns no access object.
  access->token_ = std::move(tokens);
  access->installation_ = true;
  return access;
}

// Gives none when the run has no gate.
std::optional<base::TimePoint> GitHubAccess::rateLimitShutUntil() const {
  return gate_ ? gate_->shutUntil() : std::nullopt;
}

}  // namespace mirror
