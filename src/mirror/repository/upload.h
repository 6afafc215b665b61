// Storing one downloaded archive in the bucket and removing its scratch file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/error.h"
#include "mirror/context.h"
#include "storage/uploader.h"

namespace mirror {

// Why an archive was not stored: its scratch file could not be opened or
// measured, or its transfer failed.
struct UploadFailure {
  base::Error error;
  bool in_transfer = false;  // the uploader's own error
};

// Stores the scratch file of archive_name (the context's scratch root +
// archive_name) in the context's bucket under the key archive_name, then
// closes and removes the file whatever the outcome. Prints its start line and
// nothing else: the caller prints the failure. A scratch file that cannot be
// opened is left alone. Gives the bytes stored. extra options apply after
// setPartSize (the commit's metadata).
std::expected<std::uint64_t, UploadFailure> uploadFile(std::string_view archive_name, const RunContext& context,
                                                       std::span<const storage::UploadOption> extra = {});

// Closes the scratch file and removes it; both outcomes are ignored and the
// directories above it stay.
void cleanupScratchFile(int fd, const std::string& scratch_path);

// The per-call option of the archive upload: parts of 10 MiB.
void setPartSize(storage::UploadOptions& options);
inline constexpr std::uint64_t kArchivePartSize = 10ull * 1024 * 1024;

}  // namespace mirror
