/*
 * Turns the setting's value into a TokenSource, fetches the secret it names and hands the token
 * out through a process-wide cache. githubToken() sets the time bound and asks the cache, which
 * calls back into readToken() when it holds no fresh entry; that goes through readStoredText() to
 * one of the two stores and checks the text. Failures travel up as error values quoting the
 * variable and its value. Concurrent invocations share the cache's map and flag under one mutex,
 * which is not held during the read.
 */
#include "mirror/run/github_token.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/env.h"
#include "mirror/run/settings.h"
#include "storage/attempts.h"
#include "storage/secret_store.h"

namespace mirror {
namespace {

constexpr std::string_view kSecretsManagerPrefix = "secretsmanager:";
constexpr std::string_view kSsmPrefix = "ssm:";

base::Error badSource(std::string_view variable, std::string_view value) {
  return invalidSetting(variable, value, "want secretsmanager:SECRET_ID, secretsmanager:SECRET_ID#KEY or ssm:NAME");
}

// A failure reading the secret: the variable, its value and why.
base::Error tokenError(const TokenSource& source, std::string_view why) {
  return base::makeError(std::string(source.error_type), fmt::format("{}={}: {}", source.variable, source.text, why));
}
base::Error tokenError(const TokenSource& source, const base::Error& cause) {
  return base::Error(std::string(source.error_type),
                     fmt::format("{}={}: {}", source.variable, source.text, cause.text()), {}, cause);
}

// The token out of a SecretString, by key when one is named. Nothing of the
// secret goes into an error.
Result<std::string> secretText(const TokenSource& source, std::string secret) {
  if (!source.key) return secret;
  // With exceptions off, malformed text yields a discarded value, for which is_object() is false,
  // so bad syntax and a non-object share one message. The parser's own exception text could quote
  // part of the secret.
  const nlohmann::json document = nlohmann::json::parse(secret, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::unexpected(tokenError(source, "SecretString is not a JSON object"));
  const auto member = document.find(*source.key);
  if (member == document.end())
    return std::unexpected(tokenError(source, fmt::format("SecretString has no key \"{}\"", *source.key)));
  if (!member->is_string())
    return std::unexpected(tokenError(source, fmt::format("the value of key \"{}\" is not a string", *source.key)));
  return member->get<std::string>();
}

// Whether error, or an error it wraps, is a request that ran out of time.
bool timedOut(const base::Error& error) {
  // The timeout may sit several wraps down, so the whole cause chain is walked, starting with the
  // error itself.
  for (const base::Error* e = &error; e != nullptr; e = e->cause())
    if (const net::TransportFault* fault = net::transportFault(*e);
        fault && fault->kind == net::TransportErrorKind::Timeout)
      return true;
  return false;
}

// A failed read of the store: a store that did not answer in time is named
// as such, since its own error says only that a request timed out.
base::Error storeError(const TokenSource& source, const base::Error& cause) {
  if (!timedOut(cause)) return tokenError(source, cause);
  const std::string_view store =
      source.store == TokenSource::Store::ParameterStore ? "Parameter Store" : "Secrets Manager";
  return base::Error(
      std::string(source.error_type),
      fmt::format("{}={}: {} did not answer in time: {}", source.variable, source.text, store, cause.text()), {},
      cause);
}

}  // namespace

Result<std::string> readStoredText(const TokenSource& source, const storage::Session& session, net::Client& client,
                                   const storage::AttemptBound& bound) {
  if (source.store == TokenSource::Store::ParameterStore) {
    auto value = storage::getParameter(session, source.id, client, bound);
    if (!value) return std::unexpected(storeError(source, value.error()));
    return std::move(*value);
  }
  auto secret = storage::getSecretValue(session, source.id, client, bound);
  if (!secret) return std::unexpected(storeError(source, secret.error()));
  if (secret->binary) return std::unexpected(tokenError(source, "the secret holds SecretBinary, not SecretString"));
  return secretText(source, std::move(secret->text));
}

namespace {

// A function-local static is built once, on first use and thread-safely, so its entries outlive a
// single invocation.
TokenCache& processCache() {
  static TokenCache cache;
  return cache;
}

}  // namespace

Result<TokenSource> parseTokenSource(std::string_view value, std::string_view variable) {
  TokenSource source;
  // Kept as a view, unlike text and id, which are copies: the characters behind variable must
  // outlive the returned TokenSource.
  source.variable = variable;
  source.text = std::string(value);
  std::string_view rest;
  if (value.starts_with(kSecretsManagerPrefix)) {
    source.store = TokenSource::Store::SecretsManager;
    rest = value.substr(kSecretsManagerPrefix.size());
    // Neither secret names nor ARNs hold "#".
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
      // The first "#" splits: "secretsmanager:app/gh#token" gives id "app/gh" and key "token",
      // while a second "#" would stay in the key. A "#" with nothing after it is refused rather
      // than read as no key.
      source.key = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
      if (source.key->empty()) return std::unexpected(badSource(variable, value));
    }
  } else if (value.starts_with(kSsmPrefix)) {
    source.store = TokenSource::Store::ParameterStore;
    rest = value.substr(kSsmPrefix.size());
    if (rest.find('#') != std::string_view::npos) return std::unexpected(badSource(variable, value));
  } else {
    return std::unexpected(badSource(variable, value));
  }
  // Catches a bare "ssm:" as well as "secretsmanager:#token", whose id is empty once the key is
  // cut off.
  if (rest.empty()) return std::unexpected(badSource(variable, value));
  source.id = std::string(rest);
  return source;
}

Result<std::optional<TokenSource>> tokenSourceFromEnv() {
  const std::optional<std::string> set = base::env::lookup(kTokenFromVariable);
  if (!set) return std::nullopt;
  const std::string& value = *set;
  ASSIGN_OR_RETURN(TokenSource source, parseTokenSource(value));
  // Checked after parsing, so a malformed value is reported ahead of the clash between the two
  // variables.
  if (!base::env::get("GITHUB_API_TOKEN").empty())
    return std::unexpected(
        settingError(fmt::format("{} and GITHUB_API_TOKEN are both set: keep the GitHub token in one place (leave "
                                 "GITHUB_API_TOKEN empty to read it from {})",
                                 kTokenFromVariable, value)));
  return std::optional<TokenSource>(std::move(source));
}

Result<std::string> readToken(const TokenSource& source, const storage::Session& session, net::Client& client,
                              const storage::AttemptBound& bound) {
  ASSIGN_OR_RETURN(const std::string text, readStoredText(source, session, client, bound));
  // A view into text, which therefore has to stay alive until the copy made on return.
  const std::string_view token = base::trimBlanks(text);
  if (token.empty()) return std::unexpected(tokenError(source, "the token is empty"));
  // It goes into a header field: a control character would break or forge one.
  if (std::any_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::unexpected(tokenError(source, "the token holds a control character"));
  return std::string(token);
}

Result<std::string> TokenCache::get(const TokenSource& source, const base::World& world, const Reader& read,
                                    std::optional<base::TimePoint> until) {
  std::unique_lock lock(mutex_);
  const auto idle = [this] { return !reading_; };
  // With a bound, time already used up fails at once, even when a fresh token is kept: if until
  // equals now, left is zero and the wait is never entered.
  if (!until) {
    idle_.wait(lock, idle);
  } else if (const auto left = *until - world.now(); left <= left.zero() || !idle_.wait_for(lock, left, idle)) {
    // Another invocation's read holds the cache past this one's time.
    return std::unexpected(storeError(source, storage::timeLeftError()));
  }
  // Taken after the wait but before the read, so a slow store does not lengthen a token's life: a
  // read begun at 12:00:00 and done at 12:00:20 still expires at 12:05:00.
  const base::TimePoint now = world.now();
  if (const auto it = entries_.find(source.text); it != entries_.end()) {
    // The age must be under the lifetime: at 4:59 the kept token is returned, at exactly 5:00 it
    // is read again.
    if (now >= it->second.read_at && now - it->second.read_at < kTokenLifetime) return it->second.token;
    entries_.erase(it);
  }
  // The read runs with the cache held (reading_) but its lock let go, so a
  // waiting invocation can give up at its own time. The token is kept before
  // the cache is let go, so a waiter finds it instead of reading again.
  reading_ = true;
  lock.unlock();
  // Stays empty if read throws, which lets Release tell that apart from a returned error; neither
  // is stored.
  std::optional<Result<std::string>> token;
  // Clears the flag in a destructor so that an exception from read also lets the cache go;
  // otherwise reading_ would stay true and later callers would wait in vain.
  struct Release {
    TokenCache& cache;
    const std::string& key;
    const std::optional<Result<std::string>>& token;
    base::TimePoint read_at;
    ~Release() {
      const std::lock_guard relock(cache.mutex_);
      // After a failed read nothing is inserted, so the next waiter to wake finds no entry and
      // reads for itself.
      if (token && *token) cache.entries_.insert_or_assign(key, Entry{**token, read_at});
      cache.reading_ = false;
      cache.idle_.notify_all();
    }
  };
  {
    // The inner scope makes Release run before the return below, so the cache copies the token
    // while it is still there and not yet moved out.
    const Release release{*this, source.text, token, now};
    token = read(source);
  }
  return *std::move(token);
}

Result<std::string> githubToken(const std::optional<TokenSource>& source, const storage::Session& session,
                                net::Client& client, std::optional<base::TimePoint> deadline) {
  // Without a source the variable's value is returned as it is, untrimmed and possibly empty.
  if (!source) return base::env::get("GITHUB_API_TOKEN");
  const storage::AttemptBound bound = storeReadBound(session.world(), deadline);
  // The same until limits both the wait for the cache and the read after it: an invocation that
  // waits 12 of its 30 seconds has 18 left for the store.
  return processCache().get(
      *source, session.world(), [&](const TokenSource& from) { return readToken(from, session, client, bound); },
      bound.until);
}

storage::AttemptBound storeReadBound(const base::World& world, std::optional<base::TimePoint> deadline) {
  base::TimePoint until = world.now() + kStoreReadLimit;
  // A deadline 20 s away gives 19.5 s, one 60 s away leaves the 30 s limit. With under half a
  // second left, until is already past and the cache refuses without asking the store.
  if (deadline) until = std::min(until, *deadline - kDeadlineReserve);
  return storage::AttemptBound{kStoreAttemptLimit, until};
}

}  // namespace mirror
