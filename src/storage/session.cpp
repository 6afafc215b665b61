/*
 * Builds the settings a session runs on by layering sources: the caller's arguments, then
 * environment variables, then the selected profile of the shared files. createSession drives it:
 * it resolves the settings, has the world trust a custom CA bundle if one is named, and only then
 * makes the Session. A value found in an earlier layer is never replaced by a later one. The
 * shared files supply only the region, CA bundle and us-east-1 endpoint mode; credentials come
 * from the caller alone.
 */
#include "storage/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/env.h"
#include "net/http.h"
#include "storage/aws_error.h"
#include "storage/shared_files.h"

namespace storage {
namespace {

constexpr std::string_view kClientToken = "repomirror-s3/0.1";

// The match is exact, so "True" switches it on while "tRUE", "yes" or an unset variable leaves it
// off.
bool loadConfigEnabled() {
  constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  const std::string value = base::env::get("AWS_SDK_LOAD_CONFIG");
  return std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue);
}

base::Error envConfigError(std::string reason) {
  return base::makeError("EnvConfigError", "failed to load environment config, " + reason);
}

// "legacy" or "regional" in any letter case; "" when unset.
enum class EndpointMode { Unset, Legacy, Regional, Invalid };
EndpointMode endpointMode(std::string_view value) {
  if (value.empty()) return EndpointMode::Unset;
  if (base::equalsIgnoringCase(value, "legacy")) return EndpointMode::Legacy;
  if (base::equalsIgnoringCase(value, "regional")) return EndpointMode::Regional;
  return EndpointMode::Invalid;
}

// Reads a "legacy"/"regional" variable; `setting` names it in the error.
Result<EndpointMode> endpointModeFromEnv(std::string_view name, std::string_view setting) {
  const std::string value = base::env::get(name);
  const EndpointMode mode = endpointMode(value);
  if (mode == EndpointMode::Invalid)
    return std::unexpected(envConfigError(fmt::format(
        "failed to load, {} from env config, unable to resolve the value of {} for {}", name, setting, value)));
  return mode;
}

std::filesystem::path sharedFilePath(std::string_view variable, std::string_view file) {
  if (std::string path = base::env::get(variable); !path.empty()) return path;
  return std::filesystem::path(base::env::get("HOME")) / ".aws" / file;
}

// What the shared files contribute: the selected profile's values, the
// credentials file's winning over the config file's.
struct ProfileValues {
  std::string region;
  std::string ca_bundle;
  std::string s3_us_east_1_regional_endpoint;
};

// Merges the named profile from the files read, checks the result and hands back the three values
// used here. Without load_config only the credentials file is read, and the profile is checked but
// contributes nothing.
Result<ProfileValues> loadProfile(std::string_view profile_name, bool load_config) {
  std::vector<SharedFile> files;  // in reading order: config, then credentials
  if (load_config) {
    ASSIGN_OR_RETURN(auto config, readSharedFile(sharedFilePath("AWS_CONFIG_FILE", "config"), SharedFileKind::Config));
    if (config) files.push_back(std::move(*config));
  }
  ASSIGN_OR_RETURN(auto credentials, readSharedFile(sharedFilePath("AWS_SHARED_CREDENTIALS_FILE", "credentials"),
                                                    SharedFileKind::Credentials));
  if (credentials) files.push_back(std::move(*credentials));

  // Lets checkProfile ask whether some other profile name exists in the files that were read.
  const auto holds = [&](std::string_view name) {
    return std::any_of(files.begin(), files.end(), [&](const SharedFile& f) { return f.find(name) != nullptr; });
  };
  Profile merged;
  bool found = false;
  for (const SharedFile& file : files) {
    if (const Profile* profile = file.find(profile_name)) {
      found = true;
      // Overwrites key by key, so reading order decides: with region "eu-west-1" in config and
      // "eu-central-1" in credentials the latter stays, while a ca_bundle set only in config
      // survives.
      for (const auto& [key, value] : *profile) merged[key] = value;
    }
  }
  if (!found) return ProfileValues{};  // a profile no file holds is not an error
  // Runs before the load_config return below, so an invalid profile fails the session even when
  // its values would be ignored.
  RETURN_IF_ERROR(checkProfile(profile_name, merged, holds));
  if (!load_config) return ProfileValues{};  // the files' values apply only with load-config
  const auto value = [&](const char* key) {
    const auto it = merged.find(key);
    return it == merged.end() ? std::string() : it->second;
  };
  return ProfileValues{value("region"), value("ca_bundle"), value("s3_us_east_1_regional_endpoint")};
}

Status loadCaBundle(const std::string& path, const base::World& world) {
  const auto bundleFault = [](std::string message) {
    AwsFault fault;
    fault.code = "LoadCustomCABundleError";
    fault.message = std::move(message);
    return fault;
  };
  const auto pem = readFileText(path);
  if (!pem) {
    const base::FileFault* fault = base::fileFault(pem.error());
    // Only a failed open passes the underlying file error along as the cause; a failed read or a
    // rejected PEM reports the bundle message alone.
    if (fault != nullptr && fault->op == "open")
      return std::unexpected(awsError(bundleFault("failed to open custom CA bundle PEM file"), pem.error()));
    return std::unexpected(awsError(bundleFault("failed to read custom CA bundle PEM file")));
  }
  const Status loaded = world.trust_roots(*pem);
  if (!loaded) return std::unexpected(awsError(bundleFault("failed to load custom CA bundle PEM file")));
  return base::ok();
}

std::string compilerText() {
#if defined(__clang__)
  return fmt::format("clang {}", __clang_major__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}", __GNUC__);
#else
  return "c++";
#endif
}

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

}  // namespace

// Gives for example "repomirror-s3/0.1 (gcc 13; linux; amd64)", followed by " exec-env/NAME" when
// an execution environment is set.
std::string userAgent(const SessionSettings& settings) {
  std::string text = fmt::format("{} ({}; linux; {})", kClientToken, compilerText(), kArch);
  if (!settings.execution_env.empty()) text += " exec-env/" + settings.execution_env;
  return text;
}

const base::World& defaultWorld() {
  // Built on first use and deliberately never destroyed, so sessions that point to it stay valid
  // even while static objects are torn down at exit.
  static const auto* const world = new base::World(base::realWorld(net::useCaBundle));
  return *world;
}

// The user agent is computed from *settings_ because the parameter has been moved from by then,
// which requires settings_ to be declared before user_agent_. Only the address of world is kept,
// so it must outlive the session.
Session::Session(SessionSettings settings, const base::World& world)
    : settings_(std::make_shared<const SessionSettings>(std::move(settings))),
      user_agent_(storage::userAgent(*settings_)),
      world_(&world) {}

// Unset variables are not an error here; the fields are filled without checking that the set is
// complete.
Credentials credentialsFromEnv() {
  Credentials credentials;
  credentials.access_key_id = base::env::get("AWS_ACCESS_KEY_ID");
  credentials.secret_access_key = base::env::get("AWS_SECRET_ACCESS_KEY");
  credentials.session_token = base::env::get("AWS_SESSION_TOKEN");
  return credentials;
}

// loadSessionSettings does not read this variable, so it takes effect only when a caller passes
// the result as the region argument.
std::string configuredRegionFromEnv() { return base::env::get("AWS_S3_REGION"); }

// The region is the first non-empty of the argument, AWS_REGION, AWS_DEFAULT_REGION (load-config
// only) and the profile's region. If all are empty it stays empty and no error is raised here.
Result<SessionSettings> loadSessionSettings(Credentials credentials, std::string region) {
  SessionSettings settings;
  settings.credentials = std::move(credentials);
  const bool load_config = loadConfigEnabled();

  // The environment's own settings come first; their errors win over the files'.
  std::string profile = base::env::get("AWS_PROFILE");
  if (profile.empty() && load_config) profile = base::env::get("AWS_DEFAULT_PROFILE");
  // Must be taken before "default" is filled in; otherwise the shared files would be read on every
  // call, even with no profile chosen and load-config off.
  const bool profile_selected = !profile.empty();
  if (profile.empty()) profile = "default";

  // Validated only: no S3 request depends on it.
  RETURN_IF_ERROR(endpointModeFromEnv("AWS_STS_REGIONAL_ENDPOINTS", "STSRegionalEndpoint"));
  ASSIGN_OR_RETURN(EndpointMode us_east_1,
                   endpointModeFromEnv("AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "S3UsEast1RegionalEndpoint"));
  if (const std::string arn = base::env::get("AWS_S3_USE_ARN_REGION"); !arn.empty()) {
    // Either word is accepted in any letter case, but "1" fails, unlike in the load-config switch.
    if (base::equalsIgnoringCase(arn, "true")) {
      settings.use_arn_region = true;
    } else if (!base::equalsIgnoringCase(arn, "false")) {
      return std::unexpected(envConfigError(
          fmt::format("invalid value for environment variable, AWS_S3_USE_ARN_REGION={}, need true or false", arn)));
    }
  }
  if (region.empty()) region = base::env::get("AWS_REGION");
  if (region.empty() && load_config) region = base::env::get("AWS_DEFAULT_REGION");
  settings.ca_bundle = base::env::get("AWS_CA_BUNDLE");
  settings.execution_env = base::env::get("AWS_EXECUTION_ENV");

  // A profile chosen through AWS_PROFILE is loaded even without load-config, for its checks only;
  // the values then come back empty and the assignments below change nothing.
  if (profile_selected || load_config) {
    ASSIGN_OR_RETURN(const ProfileValues values, loadProfile(profile, load_config));
    if (region.empty()) region = values.region;
    if (settings.ca_bundle.empty()) settings.ca_bundle = values.ca_bundle;
    // The profile's mode is examined only when the environment gave none, so a bad value in the
    // file goes unnoticed if the variable is set.
    if (us_east_1 == EndpointMode::Unset) {
      us_east_1 = endpointMode(values.s3_us_east_1_regional_endpoint);
      if (us_east_1 == EndpointMode::Invalid)
        return std::unexpected(base::makeError(
            "SharedConfigError",
            fmt::format("failed to load s3_us_east_1_regional_endpoint from shared config, unable to resolve the value "
                        "of S3UsEast1RegionalEndpoint for {}",
                        values.s3_us_east_1_regional_endpoint)));
    }
  }
  settings.region = std::move(region);
  // A mode still unset after both sources ends up as Legacy.
  settings.us_east_1 = us_east_1 == EndpointMode::Regional ? UsEast1Endpoint::Regional : UsEast1Endpoint::Legacy;
  return settings;
}

Result<Session> createSession(const Credentials& credentials, std::string region, const base::World& world) {
  ASSIGN_OR_RETURN(SessionSettings settings, loadSessionSettings(credentials, std::move(region)));
  // The roots go to the world rather than into the session, and a bundle that cannot be loaded
  // means no session is made.
  if (!settings.ca_bundle.empty()) RETURN_IF_ERROR(loadCaBundle(settings.ca_bundle, world));
  return Session(std::move(settings), world);
}

}  // namespace storage
