// Incremental mirroring: a repository whose default branch has not moved since
// its last stored archive is not mirrored again. What the bucket knows is the
// marker OWNER/NAME/latest.json, written after each stored archive:
// {"commit": "<id the archive holds>", "key": "OWNER/NAME/STAMP.zip",
//  "etag": "<ETag of the head-commit answer for that id, or empty>"}, and,
// for a repository that came from an account's listing, "pushed_at": the
// listing's time of its last push then, so a later listing that shows no
// newer push tells an unchanged repository without asking for its head.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "github/client.h"
#include "mirror/repository/locator.h"
#include "storage/s3_client.h"

namespace mirror {

inline constexpr std::string_view kMarkerName = "latest.json";
// A marker is under 300 bytes; anything much larger is not ours.
inline constexpr std::size_t kMaxMarker = 4096;

struct Marker {
  std::string commit;          // a full commit id
  std::string key;             // the archive holding it
  std::string etag;            // "" or github::isUsableETag
  std::string pushed_at = {};  // "" or isPushTime
};

// GitHub's form of a push time, "YYYY-MM-DDTHH:MM:SSZ"; two such texts
// compare as the times they name.
[[nodiscard]] bool isPushTime(std::string_view text);

// "OWNER/NAME/latest.json".
[[nodiscard]] std::string markerKey(const RepoLocator& locator);

// Reads a marker of locator's repository: a JSON object whose "commit" is a
// full commit id, "key" an archive name of this repository (isArchiveName:
// "OWNER/NAME/STAMP.zip", nothing else) and "etag" a text that is empty or
// a usable ETag (an entity tag, never "*"); "pushed_at" is kept when it is a
// push time; other members are ignored. Errors (type "InvalidMarker") say
// what is wrong: "not valid JSON", "no commit id", ...
Result<Marker> parseMarker(std::string_view text, const RepoLocator& locator);
// The marker as stored: the members in the order above, no blanks;
// "pushed_at" only when it is not empty.
[[nodiscard]] std::string markerDocument(const Marker& marker);

// Stores a marker document under key as plain JSON, with none of the
// archives' storage options, so it stays overwritable; a failed write prints
// one line and leaves the old marker.
void putMarker(std::string_view key, std::string document, const storage::S3Client& s3, std::string_view bucket);

// What the check before mirroring found.
struct HeadCheck {
  bool unchanged = false;  // the marker's archive holds the head: nothing to do
  std::string stored_key;  // unchanged: the marker's archive
  std::string head;        // the head the query answered, "" when it did not
  std::string etag;        // that answer's ETag, "" when none
};

// Reads the marker (absent: a first mirror). Unchanged without asking GitHub
// when pushed_at (the listing's, "" when the repository was not listed) and
// the marker's are push times and pushed_at is not later. Otherwise asks
// GitHub for the head, with the marker's ETag as If-None-Match: unchanged
// when the answer is 304 or names the marker's commit; the marker is then
// rewritten with pushed_at when that is a push time the marker lacks, so the
// next run can skip the query. Never fails: an unreadable or invalid marker,
// or a failed query, prints one line and the repository is mirrored in full
// (a query GitHub's rate limit kept from being sent prints none: the lookup
// after it is held too); an empty repository (409) is mirrored as usual.
[[nodiscard]] HeadCheck checkHead(const RepoLocator& locator, github::GitHubClient& github, const storage::S3Client& s3,
                                  std::string_view bucket, std::string_view pushed_at = {});

// The unchanged line: "unchanged since KEY: URL", the URL's credentials hidden.
[[nodiscard]] std::string unchangedLine(std::string_view stored_key, std::string_view url);

// After archive_name is stored: writes the marker naming it when commit (the
// id the archive holds) is a full id, with the query's ETag only when the
// query answered that same id (so a later 304 can only mean this commit),
// and pushed_at (the listing's, read before the download, so the archive
// holds at least that push) when it is a push time. A failed write prints
// one line; the old marker then stays.
void recordStored(const RepoLocator& locator, std::string_view archive_name, const std::optional<std::string>& commit,
                  const HeadCheck& check, const storage::S3Client& s3, std::string_view bucket,
                  std::string_view pushed_at = {});

}  // namespace mirror
