// Archive names and the scratch paths the archives pass through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mirror {

// Where scratch files live (the run context's scratch_root): this directory
// followed by the archive name.
inline constexpr std::string_view kScratchDir = "/tmp/";

// The archive stamp: local time as YYYYMMDD-HHMMSS (15 characters).
[[nodiscard]] std::string archiveStamp(std::chrono::system_clock::time_point at);

// The archive name, which is also the object key: "owner/name/STAMP.zip".
[[nodiscard]] std::string archiveName(std::string_view owner, std::string_view name,
                                      std::chrono::system_clock::time_point at);

// The bundle's name and key: "owner/name/STAMP.bundle".
[[nodiscard]] std::string bundleName(std::string_view owner, std::string_view name,
                                     std::chrono::system_clock::time_point at);

// Whether key is an archive name of owner/name as this function forms them:
// "owner/name/" (exactly), a stamp of archiveStamp's shape, and an archive
// extension, nothing before, between or after (no dot segment, no other
// repository's name). The zip marker names zip archives only; the bundle's
// marker has its own check (isBundleKey).
inline constexpr std::string_view kArchiveExtensions[] = {".zip"};
[[nodiscard]] bool isArchiveName(std::string_view key, std::string_view owner, std::string_view name);

// The scratch file of archive_name: root (kScratchDir in the run) followed by archive_name.
[[nodiscard]] std::string scratchPath(std::string_view root, std::string_view archive_name);

}  // namespace mirror
