/*
 * Thins out a repository's stored archives by listing the bucket, sorting the keys by stamp and
 * deleting those past the ones to keep. pruneArchives makes the S3 calls, storedArchives picks the
 * candidates, and archivesBeyond decides among them, asking through a callback whether a bundle is
 * complete. The keys to protect are gathered before the first deletion, and a listing, marker or
 * bundle head that cannot be read ends in deleting nothing.
 */
#include "mirror/repository/retention.h"

#include <fmt/format.h>

#include <algorithm>

#include "mirror/incremental/bundle_marker.h"
#include "mirror/incremental/marker.h"
#include "mirror/transcript.h"
#include "storage/aws_error.h"

namespace mirror {
namespace {

constexpr std::size_t kStampLength = 15;  // YYYYMMDD-HHMMSS

// Checks the shape only, not the calendar: 20240131-235959 passes, and so does 99999999-999999.
bool isStamp(std::string_view text) {
  if (text.size() != kStampLength || text[8] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

}  // namespace

std::vector<std::string> storedArchives(std::span<const storage::ListedObject> listed, std::string_view prefix,
                                        std::string_view extension) {
  std::vector<std::string> archives;
  for (const storage::ListedObject& object : listed) {
    const std::string_view key = object.key;
    if (!key.starts_with(prefix) || !key.ends_with(extension)) continue;
    // The subtraction cannot wrap while prefix ends in "/" and extension holds none, since the two
    // then cannot overlap in key. With prefix "octo/demo/", the key
    // "octo/demo/20240131-235959.zip" leaves 29 - 10 - 4 = 15 characters for the stamp.
    const std::string_view stamp = key.substr(prefix.size(), key.size() - prefix.size() - extension.size());
    if (isStamp(stamp)) archives.push_back(object.key);
  }
  // Stamps have a fixed width with the largest unit first, so descending text order is newest
  // first.
  std::sort(archives.begin(), archives.end(), std::greater<>());
  return archives;
}

std::optional<bool> bundleIsComplete(std::string_view head) {
  std::string_view rest = head;
  const auto line = [&rest]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return text;
  };
  const auto signature = line();
  if (!signature || (*signature != "# v2 git bundle" && *signature != "# v3 git bundle")) return std::nullopt;
  for (;;) {
    const auto next = line();
    if (!next) return std::nullopt;
    if (next->starts_with("@")) continue;  // a capability (v3)
    return !next->starts_with("-");        // a prerequisite comes before every reference
  }
}

std::vector<std::string> archivesBeyond(std::span<const std::string> archives, int keep, std::string_view stored,
                                        const std::set<std::string>& protect, const CompleteBundle& complete) {
  auto kept = std::min(static_cast<std::size_t>(keep), archives.size());
  if (complete) {
    // The oldest kept bundle must be a complete one, or stand on ones kept too.
    while (kept > 0 && kept < archives.size()) {
      // With five bundles and keep 2, where the second and third are incremental and the fourth
      // complete, kept grows from 2 to 4 and only the fifth can go. If no complete one turns up,
      // kept reaches the end and nothing goes.
      const std::optional<bool> whole = complete(archives[kept - 1]);
      if (!whole) return {};
      if (*whole) break;
      ++kept;
    }
  }
  std::vector<std::string> beyond;
  for (std::size_t i = kept; i < archives.size(); ++i)
    if (archives[i] != stored && !protect.contains(archives[i])) beyond.push_back(archives[i]);
  return beyond;
}

void pruneArchives(const RepoLocator& locator, std::string_view stored, std::string_view extension, int keep,
                   const storage::S3Client& s3, std::string_view bucket) {
  const std::string prefix = fmt::format("{}/{}/", locator.owner, locator.name);
  const auto listed = s3.listObjects(bucket, prefix);
  if (!listed) {
    printLine(fmt::format("keeping every archive of {}: listing {} failed: {}", prefix, prefix, listed.error().text()));
    return;
  }
  // The marker's archive is what the next incremental run compares with; a
  // bundle marker's whole chain is what the next incremental bundle stands on.
  const bool bundles = extension == ".bundle";
  std::set<std::string> protect;
  const std::string marker_key = bundles ? bundleMarkerKey(locator) : markerKey(locator);
  // The listing tells whether there is a marker, so an absent one is no failure and protects
  // nothing, while one that is listed but cannot be read stops the pruning before any deletion.
  if (std::ranges::any_of(*listed, [&](const storage::ListedObject& object) { return object.key == marker_key; })) {
    const auto text = s3.getObject(bucket, marker_key);
    if (!text) {
      printLine(
          fmt::format("keeping every archive of {}: reading {} failed: {}", prefix, marker_key, text.error().text()));
      return;
    }
    if (bundles) {
      const auto marker = parseBundleMarker(*text, locator);
      if (!marker) {
        printLine(
            fmt::format("keeping every archive of {}: ignoring {}: {}", prefix, marker_key, marker.error().text()));
        return;
      }
      protect.insert(marker->key);
      protect.insert(marker->chain.begin(), marker->chain.end());
    } else {
      const auto marker = parseMarker(*text, locator);
      if (!marker) {
        printLine(
            fmt::format("keeping every archive of {}: ignoring {}: {}", prefix, marker_key, marker.error().text()));
        return;
      }
      protect.insert(marker->key);
    }
  }
  // Left empty for zip archives, which makes archivesBeyond skip the search for a complete bundle.
  CompleteBundle complete;
  if (bundles)
    complete = [&](const std::string& key) -> std::optional<bool> {
      const auto head = s3.getObjectStart(bucket, key, kBundleHeadBytes);
      // A head that cannot be fetched becomes an unknown answer, on which archivesBeyond gives
      // back no keys at all.
      if (!head) return std::nullopt;
      return bundleIsComplete(*head);
    };
  const std::vector<std::string> archives = storedArchives(*listed, prefix, extension);
  for (const std::string& key : archivesBeyond(archives, keep, stored, protect, complete)) {
    // A refused deletion does not end the loop, so the remaining keys are still tried.
    if (auto deleted = s3.deleteObject(bucket, key); !deleted)
      printLine(fmt::format("deleting {} failed: {}", key, deleted.error().text()));
    else
      printLine(fmt::format("deleted {}, beyond the newest {}", key, keep));
  }
}

}  // namespace mirror
