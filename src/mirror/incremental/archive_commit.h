// Which commit a downloaded archive holds, told by the archive itself: GitHub
// writes the full commit id as the zip file comment of its zipballs, and the
// short id into the file name of the answer's Content-Disposition. The head
// of a branch can move between asking for it and downloading it, so what is
// recorded about an archive comes from here, not from the earlier question.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirror {

// The zip end-of-central-directory record: 22 bytes and a comment of at most
// 65535 bytes, the last thing in the file.
inline constexpr std::size_t kZipEndRecord = 22;
inline constexpr std::size_t kMaxZipComment = 65535;
// GitHub's archive names carry 7 hex digits of the commit; fewer is no id.
inline constexpr std::size_t kMinShortCommit = 7;

// The comment of the end record that ends exactly at the end of tail (the
// last bytes of a zip file, up to kZipEndRecord + kMaxZipComment of them);
// nullopt when there is none.
[[nodiscard]] std::optional<std::string> zipEndRecordComment(std::string_view tail);

// The zip file comment of the file at path when it is a full commit id
// (github::isCommitId); nullopt when the file cannot be read, is no zip file,
// or its comment is anything else.
[[nodiscard]] std::optional<std::string> zipCommentCommit(const std::string& path);

// The short commit id at the end of the file name in a Content-Disposition
// value like `attachment; filename=OWNER-NAME-0a1b2c3.zip` (the name may be
// quoted): kMinShortCommit to 64 lower-case hex digits after the last "-";
// nullopt otherwise.
[[nodiscard]] std::optional<std::string> dispositionShortCommit(std::string_view content_disposition);

// The commit the archive holds: the comment's id; else, from the short id,
// the queried head when it begins with it, or the short id alone; else
// nullopt.
[[nodiscard]] std::optional<std::string> archiveCommit(const std::optional<std::string>& comment,
                                                       const std::optional<std::string>& short_id,
                                                       std::string_view queried_head);

}  // namespace mirror
