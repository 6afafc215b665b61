// Where the run's GitHub token comes from: GITHUB_API_TOKEN as before, or,
// when REPOMIRROR_GITHUB_TOKEN_FROM names one, a secret store (Secrets
// Manager or Parameter Store), read with the storage session and kept in the
// process for at most kTokenLifetime, so a rotated secret is used within that
// time and a busy function does not ask the store on every invocation.
//
// The token is a secret: no error text, and nothing this unit prints, holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "storage/attempts.h"
#include "storage/session.h"

namespace mirror {

inline constexpr std::string_view kTokenFromVariable = "REPOMIRROR_GITHUB_TOKEN_FROM";
inline constexpr std::chrono::minutes kTokenLifetime{5};
// The bounds of one read of a store: each request at most kStoreAttemptLimit
// (the stores answer in well under a second), all of it, retries and waits
// included, at most kStoreReadLimit, and never later than kDeadlineReserve
// before the invocation's deadline, so that the failure is still reported.
inline constexpr std::chrono::seconds kStoreAttemptLimit{10};
inline constexpr std::chrono::seconds kStoreReadLimit{30};
inline constexpr std::chrono::milliseconds kDeadlineReserve{500};

struct TokenSource {
  enum class Store { SecretsManager, ParameterStore };
  Store store = Store::SecretsManager;
  std::string id;                  // the secret's name or ARN, or the parameter's name
  std::optional<std::string> key;  // Secrets Manager only: the key in a JSON SecretString
  std::string text;                // the variable's value, for error texts and the cache
  // The variable that named it, and the type of the errors reading it.
  std::string_view variable = kTokenFromVariable;
  std::string_view error_type = "TokenSourceError";
};

// "secretsmanager:SECRET_ID", "secretsmanager:SECRET_ID#KEY" or "ssm:NAME",
// each part non-empty, the value of variable. Anything else fails as
// invalidSetting() does, naming the variable.
Result<TokenSource> parseTokenSource(std::string_view value, std::string_view variable = kTokenFromVariable);

// REPOMIRROR_GITHUB_TOKEN_FROM, read and checked before anything is touched:
// nothing when it is unset; its parse error (a blank value too); an error naming both
// variables (type "InvalidSetting") when GITHUB_API_TOKEN is set too and not
// empty.
Result<std::optional<TokenSource>> tokenSourceFromEnv();

// The text the source names, as stored, uncached: the secret's SecretString
// (or the text value of its key, which must be a JSON object's string
// member), or the parameter's decrypted value. Fails (type
// source.error_type, naming the variable and its value, the store's error as
// cause and in the text) when the store fails, the secret is binary, the key
// is missing or not a string. bound limits the time of the read; a store
// that does not answer within it fails with "... did not answer in time:
// ...", naming the store.
Result<std::string> readStoredText(const TokenSource& source, const storage::Session& session, net::Client& client,
                                   const storage::AttemptBound& bound = {});

// The bound of one read of a store, begun now (world's clock), for an
// invocation whose deadline is deadline (none: the host gave none).
[[nodiscard]] storage::AttemptBound storeReadBound(const base::World& world, std::optional<base::TimePoint> deadline);

// Reads the token from its store, uncached: the secret's SecretString (or
// the text value of its key, which must be a JSON object's string member),
// or the parameter's decrypted value; surrounding blanks, tabs, CR and LF
// removed. Fails (type "TokenSourceError", naming the variable and its
// value, the store's error as cause and in the text) when the store fails,
// the secret is binary, the key is missing or not a string, the value is
// empty or holds a control character. bound as for readStoredText.
Result<std::string> readToken(const TokenSource& source, const storage::Session& session, net::Client& client,
                              const storage::AttemptBound& bound = {});

// Tokens by source, each kept for kTokenLifetime from the instant it was read
// (world.now()); a clock that went back past that instant reads again.
// Failures are not kept. One reader at a time: concurrent invocations wait
// for one read instead of each asking the store, each no later than its
// until (then failing as a store that did not answer in time).
class TokenCache {
 public:
  using Reader = std::function<Result<std::string>(const TokenSource&)>;
  Result<std::string> get(const TokenSource& source, const base::World& world, const Reader& read,
                          std::optional<base::TimePoint> until = std::nullopt);

 private:
  struct Entry {
    std::string token;
    base::TimePoint read_at;
  };
  // A flag and a condition variable rather than a timed mutex: the timed
  // lock's clock-based wait is invisible to ThreadSanitizer, which then
  // reports every unlock of it as an unlock of an unlocked mutex.
  std::mutex mutex_;
  std::condition_variable idle_;
  bool reading_ = false;  // a reader holds the cache
  std::map<std::string, Entry, std::less<>> entries_;
};

// The token of the run: GITHUB_API_TOKEN when source is empty, else the
// source's through the process's TokenCache, read within the bounds above
// (deadline: the invocation's, when the host gave one).
Result<std::string> githubToken(const std::optional<TokenSource>& source, const storage::Session& session,
                                net::Client& client, std::optional<base::TimePoint> deadline);

}  // namespace mirror
