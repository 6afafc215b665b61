// The storage session: the static credentials and the region under which the
// system talks to S3, completed by the standard AWS settings of the
// environment (and, when AWS_SDK_LOAD_CONFIG is true, of the shared files).
// Made once per invocation; immutable afterwards and shared freely across
// clients and threads. A session also carries the world (clock, waits,
// jitter, trusted roots) of every client made from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "storage/endpoints.h"
#include "storage/signer.h"

namespace storage {

struct SessionSettings {
  Credentials credentials;  // the three variables, unchanged, any of them maybe empty
  std::string region;       // first non-empty source; may be empty
  UsEast1Endpoint us_east_1 = UsEast1Endpoint::Legacy;
  bool use_arn_region = false;  // an access point ARN may name another region
  std::string execution_env;    // AWS_EXECUTION_ENV, "" when unset
  std::string ca_bundle;        // path of the CA bundle in force, "" when none
};

// The User-Agent of every S3 request made under these settings: our client's
// product token with the compiler, OS and architecture in parentheses, then
// " exec-env/VALUE" when AWS_EXECUTION_ENV is set.
[[nodiscard]] std::string userAgent(const SessionSettings& settings);

// The real world of S3 requests: base::realWorld() with net::useCaBundle (the
// default HTTP client's roots) as its loader of trusted roots. Never destroyed.
[[nodiscard]] const base::World& defaultWorld();

class Session {
 public:
  // world must outlive the session and every copy and client made from it.
  explicit Session(SessionSettings settings, const base::World& world = defaultWorld());
  Session(SessionSettings settings, const base::World&& world) = delete;
  [[nodiscard]] const SessionSettings& settings() const { return *settings_; }
  [[nodiscard]] const Credentials& credentials() const { return settings_->credentials; }
  [[nodiscard]] const std::string& region() const { return settings_->region; }
  [[nodiscard]] const std::string& userAgent() const { return user_agent_; }
  [[nodiscard]] const base::World& world() const { return *world_; }

 private:
  std::shared_ptr<const SessionSettings> settings_;
  std::string user_agent_;
  const base::World* world_;
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, read in that
// order, untrimmed; unset reads as empty.
[[nodiscard]] Credentials credentialsFromEnv();
// AWS_S3_REGION, kept even when empty: the region text createSession takes.
[[nodiscard]] std::string configuredRegionFromEnv();

// Decides the settings from credentials, the configured region (used when not
// empty) and the environment: AWS_REGION; with a true AWS_SDK_LOAD_CONFIG
// also AWS_DEFAULT_REGION, AWS_DEFAULT_PROFILE, the config file and the
// selected profile's region, ca_bundle and s3_us_east_1_regional_endpoint
// (credentials file over config file, environment over both); AWS_PROFILE;
// AWS_CA_BUNDLE; AWS_S3_US_EAST_1_REGIONAL_ENDPOINT; AWS_S3_USE_ARN_REGION;
// AWS_STS_REGIONAL_ENDPOINTS; AWS_EXECUTION_ENV. Loads nothing.
// Errors: an invalid value of the three endpoint/ARN variables ("failed to
// load environment config, ..."; type "EnvConfigError"); a shared file that
// cannot be parsed or a profile that cannot be used, when a profile is
// selected explicitly or AWS_SDK_LOAD_CONFIG is true (type
// "SharedConfigError"). Missing or unreadable files are skipped.
Result<SessionSettings> loadSessionSettings(Credentials credentials, std::string region);

// loadSessionSettings, then the CA bundle in force (if any) is read and handed
// to world.trust_roots (by default: made the default HTTP client's only
// trusted roots); every creation loads it again.
// Bundle errors have code "LoadCustomCABundleError" and the message "failed to
// open custom CA bundle PEM file" (the open error as cause), "failed to read
// custom CA bundle PEM file" or "failed to load custom CA bundle PEM file".
Result<Session> createSession(const Credentials& credentials, std::string region,
                              const base::World& world = defaultWorld());
Result<Session> createSession(const Credentials& credentials, std::string region, const base::World&& world) = delete;

}  // namespace storage
