// The marker of a repository kept as bundles: OWNER/NAME/latest-bundle.json,
// written after each stored bundle, naming it, the refs it holds and the
// chain it ends (the complete bundle first, then the incremental ones):
// {"key":"OWNER/NAME/STAMP.bundle","object_format":"sha1","head":"OID" or null,
//  "refs":[["refs/heads/main","OID"],...],"chain":["OWNER/NAME/STAMP.bundle",...]}
// The zip archives' marker (marker.h) stays apart, so either format can be
// switched on or off without confusing the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/refs.h"
#include "mirror/context.h"
#include "mirror/repository/locator.h"
#include "storage/s3_client.h"

namespace mirror {

inline constexpr std::string_view kBundleMarkerName = "latest-bundle.json";
// A marker holds about 100 bytes per ref; the cap matches the largest ref
// list the git client takes.
inline constexpr std::size_t kMaxBundleMarker = 64 * 1024 * 1024;

struct BundleMarker {
  std::string key;                 // the last stored bundle
  git::RefList refs;               // what it holds (format, refs, head)
  std::vector<std::string> chain;  // its chain's keys, the complete bundle first; ends with key
  friend bool operator==(const BundleMarker&, const BundleMarker&) = default;
};

// "OWNER/NAME/latest-bundle.json".
[[nodiscard]] std::string bundleMarkerKey(const RepoLocator& locator);
// "OWNER/NAME/STAMP.bundle" with a stamp of 15 characters (YYYYMMDD-HHMMSS).
[[nodiscard]] bool isBundleKey(std::string_view key, const RepoLocator& locator);

// Reads a bundle marker of locator's repository. Errors (type
// "InvalidMarker") say what is wrong: not JSON, a key that is not one of
// this repository's bundles, a malformed ref, a chain that does not end with
// the key or is longer than kMaxBundleChain.
Result<BundleMarker> parseBundleMarker(std::string_view text, const RepoLocator& locator);
// The marker as stored (the members in the order above, no blanks).
[[nodiscard]] std::string bundleMarkerDocument(const BundleMarker& marker);

// The last bundle marker, or none: a missing one silently, an unreadable or
// invalid one with a line ("ignoring KEY: why", "mirroring in full: reading
// KEY failed: ..."), so the repository gets a complete bundle.
[[nodiscard]] std::optional<BundleMarker> readBundleMarker(const RepoLocator& locator, const storage::S3Client& s3,
                                                           std::string_view bucket);
// Writes the marker after its bundle is stored; a failure prints one line
// ("writing KEY failed: ...") and the old marker stays.
void writeBundleMarker(const RepoLocator& locator, const BundleMarker& marker, const storage::S3Client& s3,
                       std::string_view bucket);

// What the next bundle is, given the current refs and the last marker.
struct BundlePlan {
  std::vector<std::string> prerequisites;  // the previous bundle's branch tips; empty: complete
  std::vector<std::string> haves;          // every object the previous refs name
  std::vector<std::string> chain;          // the chain the new bundle ends
};
// Complete unless chain_limit > 1 and previous is of the same object format,
// named a branch, its chain holds fewer than chain_limit bundles and not key
// itself; then incremental on previous, its chain extended by key.
[[nodiscard]] BundlePlan planBundle(const git::RefList& current, const std::optional<BundleMarker>& previous,
                                    int chain_limit, const std::string& key);

}  // namespace mirror
