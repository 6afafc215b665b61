/*
 * Keeps, as one JSON object per repository, the record of its last stored bundle, and decides from
 * that record whether the next bundle can build on it. readBundleMarker fetches the text and
 * parseBundleMarker checks each member before copying it; planBundle then yields the
 * prerequisites, haves and chain of the next bundle. writeBundleMarker has to come after the
 * bundle is stored, or the marker could name a bundle that is not there. Nothing is held in memory
 * between calls: the stored object alone carries the state from run to run.
 */
#include "mirror/incremental/bundle_marker.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mirror/incremental/marker.h"
#include "mirror/transcript.h"
#include "storage/aws_error.h"

namespace mirror {
namespace {

base::Error invalidMarker(std::string_view reason) { return base::makeError("InvalidMarker", std::string(reason)); }

constexpr std::size_t kStampLength = 15;  // YYYYMMDD-HHMMSS
constexpr std::string_view kBundleSuffix = ".bundle";

}  // namespace

std::string bundleMarkerKey(const RepoLocator& locator) {
  return fmt::format("{}/{}/{}", locator.owner, locator.name, kBundleMarkerName);
}

// Checks the shape only, not the calendar: for owner "o" and name "r",
// "o/r/20240102-030405.bundle" has 26 characters, less 4 of prefix and 7 of suffix leaves the 15
// of the stamp, but "99999999-999999" would pass too.
bool isBundleKey(std::string_view key, const RepoLocator& locator) {
  const std::string prefix = fmt::format("{}/{}/", locator.owner, locator.name);
  if (!key.starts_with(prefix) || !key.ends_with(kBundleSuffix)) return false;
  // The subtraction cannot wrap: the prefix ends in "/", which the suffix does not contain, so the
  // two never overlap in key.
  const std::string_view stamp = key.substr(prefix.size(), key.size() - prefix.size() - kBundleSuffix.size());
  if (stamp.size() != kStampLength || stamp[8] != '-') return false;
  for (std::size_t i = 0; i < stamp.size(); ++i)
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  return true;
}

Result<BundleMarker> parseBundleMarker(std::string_view text, const RepoLocator& locator) {
  if (text.size() > kMaxBundleMarker) return std::unexpected(invalidMarker("longer than a marker"));
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(invalidMarker("not valid JSON"));
  if (!document.is_object()) return std::unexpected(invalidMarker("not a JSON object"));
  BundleMarker marker;
  const auto key = document.find("key");
  if (key == document.end() || !key->is_string() || !isBundleKey(key->get_ref<const std::string&>(), locator))
    return std::unexpected(invalidMarker("no bundle key of this repository"));
  marker.key = key->get<std::string>();
  const auto format = document.find("object_format");
  // A value that is no string compares unequal to both names, so it needs no type check of its
  // own.
  if (format == document.end() || (*format != "sha1" && *format != "sha256"))
    return std::unexpected(invalidMarker("no object format"));
  // Settled before head and refs, whose object names are checked against this format.
  marker.refs.format = *format == "sha256" ? git::ObjectFormat::Sha256 : git::ObjectFormat::Sha1;
  const auto head = document.find("head");
  if (head == document.end() || !(head->is_null() || head->is_string()))
    return std::unexpected(invalidMarker("no head"));
  if (head->is_string()) {
    if (!git::isObjectName(head->get_ref<const std::string&>(), marker.refs.format))
      return std::unexpected(invalidMarker("a malformed head"));
    marker.refs.head = head->get<std::string>();
  }
  const auto refs = document.find("refs");
  if (refs == document.end() || !refs->is_array()) return std::unexpected(invalidMarker("no refs"));
  for (const auto& ref : *refs) {
    // The order matters: the array and size tests guard the indexing, and the string tests guard
    // get_ref, which throws on another type.
    if (!ref.is_array() || ref.size() != 2 || !ref[0].is_string() || !ref[1].is_string() ||
        !git::isSafeRefName(ref[0].get_ref<const std::string&>()) ||
        !git::isObjectName(ref[1].get_ref<const std::string&>(), marker.refs.format))
      return std::unexpected(invalidMarker("a malformed ref"));
    // The stored pair is name then object id; git::Ref takes them the other way round.
    marker.refs.refs.push_back(git::Ref{ref[1].get<std::string>(), ref[0].get<std::string>()});
  }
  const auto chain = document.find("chain");
  // Bounded by the constant, not by the current setting, so a marker written under a higher limit
  // still parses; planBundle applies the current one.
  if (chain == document.end() || !chain->is_array() || chain->empty() ||
      chain->size() > static_cast<std::size_t>(kMaxBundleChain))
    return std::unexpected(invalidMarker("no chain"));
  for (const auto& link : *chain) {
    if (!link.is_string() || !isBundleKey(link.get_ref<const std::string&>(), locator))
      return std::unexpected(invalidMarker("a chain link that is no bundle key of this repository"));
    marker.chain.push_back(link.get<std::string>());
  }
  if (marker.chain.back() != marker.key) return std::unexpected(invalidMarker("a chain that does not end with key"));
  return marker;
}

std::string bundleMarkerDocument(const BundleMarker& marker) {
  // Made an array explicitly so that no refs gives [] and not null, which parseBundleMarker
  // refuses.
  nlohmann::ordered_json refs = nlohmann::ordered_json::array();
  for (const git::Ref& ref : marker.refs.refs) refs.push_back({ref.name, ref.oid});
  const nlohmann::ordered_json document = {
      {"key", marker.key},
      {"object_format", std::string(git::formatName(marker.refs.format))},
      {"head", marker.refs.head ? nlohmann::ordered_json(*marker.refs.head) : nlohmann::ordered_json(nullptr)},
      {"refs", refs},
      {"chain", marker.chain}};
  // A ref name need not be UTF-8; the default handler would throw on such bytes, this one
  // substitutes them.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BundleMarker> readBundleMarker(const RepoLocator& locator, const storage::S3Client& s3,
                                             std::string_view bucket) {
  const std::string key = bundleMarkerKey(locator);
  auto stored = s3.getObject(bucket, key);
  if (!stored) {
    if (!storage::isMissingObject(stored.error()))
      printLine(fmt::format("mirroring in full: reading {} failed: {}", key, stored.error().text()));
    return std::nullopt;
  }
  auto parsed = parseBundleMarker(*stored, locator);
  if (!parsed) {
    printLine(fmt::format("ignoring {}: {}", key, parsed.error().text()));
    return std::nullopt;
  }
  return *std::move(parsed);
}

void writeBundleMarker(const RepoLocator& locator, const BundleMarker& marker, const storage::S3Client& s3,
                       std::string_view bucket) {
  putMarker(bundleMarkerKey(locator), bundleMarkerDocument(marker), s3, bucket);
}

// With chain_limit 3, a chain of one or two bundles is extended, while one of three fails 3 < 3
// and the next bundle is complete.
BundlePlan planBundle(const git::RefList& current, const std::optional<BundleMarker>& previous, int chain_limit,
                      const std::string& key) {
  BundlePlan plan;
  // A key already in the chain (two runs within one second) would overwrite
  // a link of it: such a bundle starts a new chain instead.
  if (previous && chain_limit > 1 && previous->refs.format == current.format &&
      previous->chain.size() < static_cast<std::size_t>(chain_limit) &&
      std::find(previous->chain.begin(), previous->chain.end(), key) == previous->chain.end()) {
    // Branch tips only: git before 2.40 refuses a tag object as a prerequisite.
    std::vector<git::Ref> branches;
    for (const git::Ref& ref : previous->refs.refs)
      if (ref.name.starts_with("refs/heads/")) branches.push_back(ref);
    plan.prerequisites = git::distinctObjects(branches);
  }
  // Covers both a previous marker that does not qualify and one without branches; past this point
  // previous is known to be set.
  if (plan.prerequisites.empty()) {
    plan.chain = {key};
    return plan;
  }
  // Tags count here too, unlike in the prerequisites.
  plan.haves = git::distinctObjects(previous->refs.refs);
  plan.chain = previous->chain;
  plan.chain.push_back(key);
  return plan;
}

}  // namespace mirror
