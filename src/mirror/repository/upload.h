// Storing one downloaded archive in the bucket and removing its scratch file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "storage/session.h"
#include "storage/uploader.h"

namespace mirror {

// Stores the scratch file of archive_name ("/tmp/" + archive_name) in the
// bucket AWS_S3_BUCKET under the key archive_name, then closes and removes
// the file whatever the outcome. Prints its start line, and a failed
// transfer's error as a line before returning it. A scratch file that cannot
// be opened is returned unprinted and left alone. Gives the bytes stored.
// extra options apply after setPartSize (the commit's metadata).
Result<std::uint64_t> uploadFile(std::string_view archive_name, const storage::Session& session,
                                 std::span<const storage::UploadOption> extra = {});

// Closes the scratch file and removes it; both outcomes are ignored and the
// directories above it stay.
void cleanupScratchFile(int fd, std::string_view archive_name);

// The per-call option of the archive upload: parts of 10 MiB.
void setPartSize(storage::UploadOptions& options);
inline constexpr std::uint64_t kArchivePartSize = 10ull * 1024 * 1024;

}  // namespace mirror
