/*
 * Reads the storage variables into a StorageSettings and checks them against S3's rules, so a bad
 * value is reported under its variable's name. Most variables are a fixed word or a bounded
 * number; the tags take the longest path, through canonicalTagging, which splits, decodes, checks
 * and re-encodes them. The helpers return an empty optional or a text on failure, and
 * readStorageSettings turns that into the InvalidSetting error. The first bad variable ends the
 * reading.
 */
#include "mirror/run/storage_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <vector>

#include "base/ascii.h"
#include "base/env.h"
#include "mirror/run/settings.h"
#include "net/url.h"
#include "storage/signer.h"

namespace mirror {
namespace {

// S3's storage classes of general-purpose buckets.
constexpr std::array<std::string_view, 8> kStorageClasses = {
    "STANDARD",   "STANDARD_IA", "ONEZONE_IA",   "INTELLIGENT_TIERING",
    "GLACIER_IR", "GLACIER",     "DEEP_ARCHIVE", "REDUCED_REDUNDANCY"};

// Follows the same rules as wholeNumber in settings.cpp: digits only, inclusive bounds, and
// nothing on overflow. A change to one grammar belongs in both.
std::optional<int> number(std::string_view text, int low, int high) {
  int value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// The -1 lets the caller test the sign of both digits before combining them.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as in a URL query ("+" is a blank).
std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Two characters must follow the percent sign: "%4" has size 2 and fails at i = 0, while
      // "%41" has size 3 and goes on.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result can be any byte, which is why
      // canonicalTagging checks for UTF-8 after decoding.
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own ++i steps past the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Characters of UTF-8 text; nothing when it is not UTF-8.
std::optional<std::size_t> utf8Length(std::string_view text) {
  std::size_t count = 0;
  // The loop header counts one per character, while the body moves i by that character's bytes.
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes follow as one
    // character. A continuation byte in this place matches no case and gives 0.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    // Checking the end first keeps the continuation loop inside the text when the last character
    // is cut short.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += length;
  }
  return count;
}

// S3 takes letters, digits, blanks and + - = . _ : / @ in tags (letters of
// any script, so every non-ASCII character is let through to S3's own check).
bool tagCharacters(std::string_view text) {
  // The test is per byte. Each byte of a multi-byte UTF-8 character is 0x80 or above, so such
  // characters pass whole.
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" +-=._:/@").find(c) != std::string_view::npos;
  });
}

// Colons and slashes are let in because an ARN contains them. Empty text would pass, so the caller
// checks the length first.
bool kmsKeyCharacters(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_/:.").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::expected<std::string, std::string> canonicalTagging(std::string_view text) {
  std::vector<std::string_view> pairs;
  // Empty pieces are kept: "" gives one empty pair and "a=1&" a second one, and both then fail for
  // lack of "=".
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('&', start);
    pairs.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (pairs.size() > kMaxTags) return std::unexpected(fmt::format("more than {} tags", kMaxTags));
  std::set<std::string> keys;
  std::string out;
  for (const std::string_view pair : pairs) {
    // Only the first "=" separates, so "a=b=c" is key "a" with value "b=c".
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::unexpected(fmt::format("tag {} has no \"=\"", net::quoted(pair)));
    // Decoding comes after the splitting, so an escaped separator stays data: "a%3Db=c" has the
    // key "a=b".
    const auto key = decoded(pair.substr(0, equals));
    const auto value = decoded(pair.substr(equals + 1));
    if (!key || !value) return std::unexpected(fmt::format("tag {} has a bad %-escape", net::quoted(pair)));
    // The limits count characters, not bytes: an "é" takes two bytes but counts as one.
    const auto key_length = utf8Length(*key);
    const auto value_length = utf8Length(*value);
    if (!key_length || !value_length) return std::unexpected(fmt::format("tag {} is not UTF-8", net::quoted(pair)));
    // A key must not be empty, but a value may be: "a=" passes.
    if (*key_length < 1 || *key_length > kMaxTagKey)
      return std::unexpected(fmt::format("tag key {} is not 1 to {} characters", net::quoted(*key), kMaxTagKey));
    if (*value_length > kMaxTagValue)
      return std::unexpected(fmt::format("the value of tag {} is over {} characters", net::quoted(*key), kMaxTagValue));
    if (!tagCharacters(*key) || !tagCharacters(*value))
      return std::unexpected(fmt::format("tag {} holds a character S3 refuses", net::quoted(*key)));
    // Letter case is ignored, so "AWS:x" is refused too. A key shorter than four characters is
    // simply compared whole.
    if (base::asciiLower(key->substr(0, 4)) == "aws:")
      return std::unexpected(fmt::format("tag key {}: the aws: prefix is S3's own", net::quoted(*key)));
    // Decoded keys are compared, so "a=1&%61=2" is a repeat although the two spellings differ.
    if (!keys.insert(*key).second) return std::unexpected(fmt::format("tag key {} is repeated", net::quoted(*key)));
    if (!out.empty()) out += '&';
    // Encoding afresh from the decoded text gives one spelling per tag: "a=x+y" and "a=x%20y" come
    // out the same. The order of the tags is kept.
    out += storage::uriEncode(*key, storage::Slash::Encode) + "=" + storage::uriEncode(*value, storage::Slash::Encode);
  }
  return out;
}

Result<StorageSettings> readStorageSettings() {
  StorageSettings settings;
  if (const auto value = base::env::lookup("REPOMIRROR_STORAGE_CLASS")) {
    if (std::ranges::find(kStorageClasses, *value) == kStorageClasses.end())
      return std::unexpected(invalidSetting("REPOMIRROR_STORAGE_CLASS", *value,
                                            fmt::format("want one of {}", fmt::join(kStorageClasses, ", "))));
    settings.storage_class = *value;
  }
  if (const auto value = base::env::lookup("REPOMIRROR_SSE")) {
    constexpr std::string_view kKmsPrefix = "aws:kms:";
    if (*value == "AES256" || *value == "aws:kms") {
      settings.server_side_encryption = *value;
    } else if (value->starts_with(kKmsPrefix) && value->size() > kKmsPrefix.size() &&
               value->size() - kKmsPrefix.size() <= kMaxKmsKeyId &&
               kmsKeyCharacters(std::string_view(*value).substr(kKmsPrefix.size()))) {
      // The two parts are stored apart: "aws:kms:abc" becomes the algorithm "aws:kms" and the key
      // "abc".
      settings.server_side_encryption = "aws:kms";
      settings.kms_key_id = value->substr(kKmsPrefix.size());
    } else {
      return std::unexpected(invalidSetting("REPOMIRROR_SSE", *value, "want AES256, aws:kms or aws:kms:KEY_ID_OR_ARN"));
    }
  }
  if (const auto value = base::env::lookup("REPOMIRROR_TAGS")) {
    auto tagging = canonicalTagging(*value);
    if (!tagging) return std::unexpected(invalidSetting("REPOMIRROR_TAGS", *value, tagging.error()));
    settings.tagging = std::move(*tagging);
  }
  if (const auto value = base::env::lookup("REPOMIRROR_CHECKSUM")) {
    if (*value == "crc32c")
      settings.checksum = storage::ChecksumAlgorithm::Crc32c;
    else if (*value == "crc64nvme")
      settings.checksum = storage::ChecksumAlgorithm::Crc64Nvme;
    else if (*value == "sha256")
      settings.checksum = storage::ChecksumAlgorithm::Sha256;
    else
      return std::unexpected(invalidSetting("REPOMIRROR_CHECKSUM", *value, "want crc32c, crc64nvme or sha256"));
  }
  if (const auto value = base::env::lookup("REPOMIRROR_OBJECT_LOCK")) {
    const std::size_t colon = value->find(':');
    // Without a colon, mode is the whole value and days stays empty, so "GOVERNANCE" alone is
    // refused below. "GOVERNANCE:30:1" fails as well, since "30:1" is not all digits.
    const std::string mode = value->substr(0, colon);
    const auto days =
        colon == std::string::npos ? std::nullopt : number(std::string_view(*value).substr(colon + 1), 1, kMaxLockDays);
    if ((mode != "GOVERNANCE" && mode != "COMPLIANCE") || !days)
      return std::unexpected(
          invalidSetting("REPOMIRROR_OBJECT_LOCK", *value,
                         fmt::format("want GOVERNANCE:DAYS or COMPLIANCE:DAYS, DAYS from 1 to {}", kMaxLockDays)));
    settings.lock = ObjectLock{mode, *days};
  }
  if (const auto value = base::env::lookup("REPOMIRROR_KEEP")) {
    // Zero is an error, not a way to switch this off; leaving the variable unset keeps the
    // default.
    const auto keep = number(*value, 1, kMaxKeep);
    if (!keep)
      return std::unexpected(
          invalidSetting("REPOMIRROR_KEEP", *value, fmt::format("want a whole number from 1 to {}", kMaxKeep)));
    settings.keep = *keep;
  }
  return settings;
}

}  // namespace mirror
