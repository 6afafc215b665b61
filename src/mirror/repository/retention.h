// Keeping the newest N archives of a repository: after an archive is stored,
// the repository's older archives of the same format beyond the newest N are
// deleted. Only keys of this function's own form (OWNER/REPO/STAMP.zip,
// OWNER/REPO/STAMP.bundle) are ever considered; the archive just stored and
// the one the marker names are never deleted; a listing or a marker that
// cannot be read deletes nothing. A bundle that needs the one before it (an
// incremental one, whose header lists prerequisites) keeps that one too, back
// to the complete bundle its chain starts from, so what is kept restores.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/repository/locator.h"
#include "storage/s3_client.h"

namespace mirror {

// The start of a bundle read to tell whether it is complete: the signature,
// the capabilities and the first prerequisite or reference line fit easily.
inline constexpr std::size_t kBundleHeadBytes = 4096;

// The keys of listed that are prefix + "YYYYMMDD-HHMMSS" + extension
// (".zip", ".bundle"), newest first (the stamp orders them).
[[nodiscard]] std::vector<std::string> storedArchives(std::span<const storage::ListedObject> listed,
                                                      std::string_view prefix, std::string_view extension);

// Whether the bundle of head (its first bytes) is complete: true when it
// lists no prerequisite, false when it does, nothing when head is not the
// start of a git bundle (or ends before its first line after the signature).
[[nodiscard]] std::optional<bool> bundleIsComplete(std::string_view head);

// Asks whether the bundle of a key is complete; nothing when it cannot tell.
using CompleteBundle = std::function<std::optional<bool>(const std::string& key)>;

// Which of archives (newest first) to delete so that the newest keep remain:
// never stored, never one of protect. With complete (bundles), each kept
// bundle that is not complete keeps the one before it as well; one that
// cannot be told keeps every older one.
[[nodiscard]] std::vector<std::string> archivesBeyond(std::span<const std::string> archives, int keep,
                                                      std::string_view stored, const std::set<std::string>& protect,
                                                      const CompleteBundle& complete = {});

// After stored (a key of extension's format) is in the bucket: deletes the
// repository's archives of that format beyond the newest keep. Prints
// "deleted KEY, beyond the newest N" per deletion, "deleting KEY failed:
// ERROR" for a refused one (not tried again), and one line naming the cause
// when it deletes nothing because the listing or the marker could not be
// read.
void pruneArchives(const RepoLocator& locator, std::string_view stored, std::string_view extension, int keep,
                   const storage::S3Client& s3, std::string_view bucket);

}  // namespace mirror
