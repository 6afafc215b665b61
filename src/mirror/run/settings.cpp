/*
 * Turns REPOMIRROR_* environment variables into one RunSettings value, stopping at the first
 * variable whose value is not accepted. Each variable is looked up, checked against a narrow
 * grammar and stored; an unset one leaves the default RunSettings was built with. The storage
 * variables are read by readStorageSettings, whose error is passed up from here. Rejections go
 * through invalidSetting and settingError, so the variable's name, its quoted value and the
 * accepted form end up in one redacted message.
 */
#include "mirror/run/settings.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/env.h"
#include "github/redaction.h"
#include "mirror/run/storage_settings.h"
#include "net/proxy_env.h"
#include "net/url.h"

namespace mirror {
namespace {

// A whole number of decimal digits only (no sign, no blanks) from low to high.
std::optional<int> wholeNumber(std::string_view text, int low, int high) {
  int value = 0;
  // from_chars alone would take the minus sign of "-5", so the characters are checked before it
  // runs. Leading zeros pass: "007" is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too large for an int, such as "99999999999", make from_chars report an error, so they
  // are refused instead of wrapping. Both bounds are inclusive.
  if (err != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

base::Error settingError(std::string text) {
  // A setting's value may be a URL with credentials in it (a queue URL
  // written with user:password@): they never reach the log.
  return base::makeError("InvalidSetting", github::withTokenUsersRedacted(net::withUrlPasswordsRedacted(text)));
}

base::Error invalidSetting(std::string_view name, std::string_view value, std::string_view want) {
  return settingError(fmt::format("{}: invalid value {}: {}", name, net::quoted(value), want));
}

namespace {

// A setting that is true or false, exactly so written.
Result<std::optional<bool>> trueOrFalse(std::string_view name) {
  // An unset variable is a success holding an empty optional, which leaves the default to the
  // caller; "TRUE" or "1" is an error.
  const auto value = base::env::lookup(name);
  if (!value) return std::nullopt;
  if (*value != "true" && *value != "false") return std::unexpected(invalidSetting(name, *value, "want true or false"));
  return *value == "true";
}

// A comma list of "zip" and "bundle", each at most once, nothing else.
std::optional<Formats> parseFormats(std::string_view text) {
  // Both start off, so the list replaces the defaults: "zip" alone turns bundle off.
  Formats formats{false, false};
  // The <= gives an empty last item its own turn, so "" and "zip," are refused. For "zip,bundle"
  // the commas are found at 3 and, by the min, at 10; at then becomes 11 and the loop ends.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    // An item that is neither word also binds to bundle here, but the next line returns before
    // anything is written through the reference. A flag that is already set means a repeat, so
    // "zip,zip" fails.
    bool& chosen = item == "zip" ? formats.zip : formats.bundle;
    if ((item != "zip" && item != "bundle") || chosen) return std::nullopt;
    chosen = true;
    at = comma + 1;
  }
  return formats;
}

}  // namespace

Result<RunSettings> readRunSettings() {
  RunSettings settings;
  if (const auto value = base::env::lookup("REPOMIRROR_CONCURRENCY")) {
    const auto n = wholeNumber(*value, 1, kMaxConcurrency);
    if (!n)
      return std::unexpected(invalidSetting("REPOMIRROR_CONCURRENCY", *value,
                                            fmt::format("want a whole number from 1 to {}", kMaxConcurrency)));
    settings.concurrency = *n;
  }
  if (const auto value = base::env::lookup("REPOMIRROR_METRICS")) {
    // There is no word for "off": metrics stay off only by leaving the variable unset.
    if (*value != "emf") return std::unexpected(invalidSetting("REPOMIRROR_METRICS", *value, "want emf"));
    settings.emf_metrics = true;
  }
  ASSIGN_OR_RETURN(const std::optional<bool> fail_on_error, trueOrFalse("REPOMIRROR_FAIL_ON_ERROR"));
  settings.fail_on_error = fail_on_error.value_or(false);
  if (const auto value = base::env::lookup("REPOMIRROR_DEADLINE_MARGIN")) {
    // Zero is a valid margin here, while the concurrency and the bundle chain start at 1.
    const auto n = wholeNumber(*value, 0, kMaxDeadlineMargin);
    if (!n)
      return std::unexpected(invalidSetting("REPOMIRROR_DEADLINE_MARGIN", *value,
                                            fmt::format("want whole seconds from 0 to {}", kMaxDeadlineMargin)));
    settings.deadline_margin = std::chrono::seconds(*n);
  }
  if (const auto value = base::env::lookup("REPOMIRROR_QUEUE_URL")) {
    auto queue = storage::parseQueueUrl(*value);
    // The parser's own error text takes the place of the "want" part of the message.
    if (!queue) return std::unexpected(invalidSetting("REPOMIRROR_QUEUE_URL", *value, queue.error().text()));
    settings.queue = std::move(*queue);
  }
  ASSIGN_OR_RETURN(const std::optional<bool> skip_unchanged, trueOrFalse("REPOMIRROR_SKIP_UNCHANGED"));
  settings.skip_unchanged = skip_unchanged.value_or(false);
  if (const auto value = base::env::lookup("REPOMIRROR_FORMATS")) {
    auto formats = parseFormats(*value);
    if (!formats)
      return std::unexpected(invalidSetting("REPOMIRROR_FORMATS", *value, "want zip, bundle or zip,bundle"));
    settings.formats = *formats;
  }
  if (const auto value = base::env::lookup("REPOMIRROR_BUNDLE_CHAIN")) {
    const auto n = wholeNumber(*value, 1, kMaxBundleChain);
    if (!n)
      return std::unexpected(invalidSetting("REPOMIRROR_BUNDLE_CHAIN", *value,
                                            fmt::format("want a whole number from 1 to {}", kMaxBundleChain)));
    settings.bundle_chain = *n;
  }
  if (const auto value = base::env::lookup("REPOMIRROR_RATE_LIMIT")) {
    if (*value != "wait" && *value != "fail")
      return std::unexpected(invalidSetting("REPOMIRROR_RATE_LIMIT", *value, "want wait or fail"));
    // Only the two accepted words get this far, so anything but "wait" is "fail".
    settings.rate_limit = *value == "wait" ? RateLimit::Wait : RateLimit::Fail;
  }
  ASSIGN_OR_RETURN(const std::optional<bool> stream, trueOrFalse("REPOMIRROR_STREAM"));
  settings.stream = stream.value_or(false);
  ASSIGN_OR_RETURN(settings.storage, readStorageSettings());
  if (const auto value = base::env::lookup("REPOMIRROR_GITHUB_URL")) {
    auto hosts = github::parseGitHubUrl(*value);
    if (!hosts) return std::unexpected(invalidSetting("REPOMIRROR_GITHUB_URL", *value, hosts.error().text()));
    settings.github = std::move(*hosts);
  }
  return settings;
}

}  // namespace mirror
