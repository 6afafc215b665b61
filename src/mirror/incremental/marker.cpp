#include "mirror/incremental/marker.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "github/redaction.h"
#include "mirror/scratch.h"
#include "mirror/transcript.h"
#include "net/bounded_body.h"
#include "net/http.h"
#include "storage/aws_error.h"

namespace mirror {
namespace {

base::Error invalidMarker(std::string_view reason) { return base::makeError("InvalidMarker", std::string(reason)); }

// A member that must be a text; null when it is absent or of another kind.
const std::string* textMember(const nlohmann::json& document, const char* name) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

void writeMarker(const RepoLocator& locator, const Marker& marker, const storage::S3Client& s3,
                 std::string_view bucket) {
  putMarker(markerKey(locator), markerDocument(marker), s3, bucket);
}

}  // namespace

bool isPushTime(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kForm[i]) return false;
  }
  return true;
}

std::string markerKey(const RepoLocator& locator) {
  return fmt::format("{}/{}/{}", locator.owner, locator.name, kMarkerName);
}

Result<Marker> parseMarker(std::string_view text, const RepoLocator& locator) {
  if (text.size() > kMaxMarker) return std::unexpected(invalidMarker("longer than a marker"));
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(invalidMarker("not valid JSON"));
  if (!document.is_object()) return std::unexpected(invalidMarker("not a JSON object"));
  const std::string* commit = textMember(document, "commit");
  if (commit == nullptr || !github::isCommitId(*commit)) return std::unexpected(invalidMarker("no commit id"));
  const std::string* key = textMember(document, "key");
  if (key == nullptr || !isArchiveName(*key, locator.owner, locator.name))
    return std::unexpected(invalidMarker("no archive key of this repository"));
  const std::string* etag = textMember(document, "etag");
  if (etag == nullptr || (!etag->empty() && !github::isUsableETag(*etag)))
    return std::unexpected(invalidMarker("no usable etag"));
  const std::string* pushed_at = textMember(document, "pushed_at");
  return Marker{*commit, *key, *etag, pushed_at != nullptr && isPushTime(*pushed_at) ? *pushed_at : ""};
}

std::string markerDocument(const Marker& marker) {
  nlohmann::ordered_json document = {{"commit", marker.commit}, {"key", marker.key}, {"etag", marker.etag}};
  if (!marker.pushed_at.empty()) document["pushed_at"] = marker.pushed_at;
  // Commit and ETag are ASCII; a key that is not UTF-8 could not have been
  // stored, but must not throw here either.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unchangedLine(std::string_view stored_key, std::string_view url) {
  return fmt::format("unchanged since {}: {}", stored_key, github::redactedUrl(url));
}

HeadCheck checkHead(const RepoLocator& locator, github::GitHubClient& github, const storage::S3Client& s3,
                    std::string_view bucket, std::string_view pushed_at) {
  const std::string key = markerKey(locator);
  std::optional<Marker> marker;
  // Read no further than a marker can reach: a longer one is not ours.
  net::BoundedBody body(kMaxMarker);
  if (auto stored = s3.getObject(bucket, key, body); stored || net::isBodyTooLong(stored.error())) {
    Result<Marker> parsed = stored ? parseMarker(body.body(), locator)
                                   : Result<Marker>(std::unexpected(invalidMarker("longer than a marker")));
    if (parsed)
      marker = *std::move(parsed);
    else
      printLine(fmt::format("ignoring {}: {}", key, parsed.error().text()));
  } else if (!storage::isMissingObject(stored.error())) {
    printLine(fmt::format("mirroring in full: reading {} failed: {}", key, stored.error().text()));
  }

  HeadCheck check;
  const bool listed = isPushTime(pushed_at);
  // Times of the same form compare as text.
  if (listed && marker && !marker->pushed_at.empty() && pushed_at <= marker->pushed_at) {
    check.unchanged = true;
    check.stored_key = marker->key;
    return check;
  }
  auto head = github.getHeadCommit(locator.owner, locator.name, marker ? std::string_view(marker->etag) : "");
  if (!head) {
    // Held by GitHub's rate limit: the lookup after it will be too, and
    // says so.
    if (github::rateLimitFault(head.error()) == nullptr)
      printLine(fmt::format("mirroring in full: {} returned error: {}", github::kHeadCommitName, head.error().text()));
    return check;
  }
  switch (head->state) {
    case github::HeadCommit::State::NotModified:
      // Only a marker's ETag is ever sent, and a marker keeps an ETag only
      // for the very commit it records.
      check.unchanged = true;
      check.stored_key = marker->key;
      break;
    case github::HeadCommit::State::Found:
      check.head = head->commit;
      check.etag = head->etag;
      if (marker && marker->commit == head->commit) {
        check.unchanged = true;
        check.stored_key = marker->key;
      }
      break;
    case github::HeadCommit::State::Empty: break;  // mirrored as usual: the lookup says what GitHub makes of it
  }
  if (check.unchanged && listed && marker->pushed_at != pushed_at) {
    Marker updated = *marker;
    updated.pushed_at = std::string(pushed_at);
    writeMarker(locator, updated, s3, bucket);  // when it fails, the next run asks again
  }
  return check;
}

void recordStored(const RepoLocator& locator, std::string_view archive_name, const std::optional<std::string>& commit,
                  const HeadCheck& check, const storage::S3Client& s3, std::string_view bucket,
                  std::string_view pushed_at) {
  if (!commit || !github::isCommitId(*commit)) return;  // what the archive holds is not known in full
  const Marker marker{*commit, std::string(archive_name), *commit == check.head ? check.etag : "",
                      isPushTime(pushed_at) ? std::string(pushed_at) : ""};
  writeMarker(locator, marker, s3, bucket);
}

void putMarker(std::string_view key, std::string document, const storage::S3Client& s3, std::string_view bucket) {
  storage::ObjectFields fields;
  fields.content_type = "application/json";
  if (auto put = s3.putObject(bucket, key, storage::bytesPayload(std::move(document)), fields); !put)
    printLine(fmt::format("writing {} failed: {}", key, put.error().text()));
}

}  // namespace mirror
