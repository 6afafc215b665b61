/*
 * Builds "owner/name/STAMP" keys from an instant and recognises the zip ones again. isArchiveName
 * repeats the layout of archiveStamp and archiveName by hand, so a change to either needs the same
 * change there.
 */
#include "mirror/scratch.h"

#include <ctime>

#include <fmt/format.h>

#include "base/env.h"

namespace mirror {

// The stamp stops at whole seconds: two archives of one repository within the same second get the
// same name.
std::string archiveStamp(std::chrono::system_clock::time_point at) {
  const std::tm local = base::env::localTime(std::chrono::system_clock::to_time_t(at));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::string archiveName(std::string_view owner, std::string_view name, std::chrono::system_clock::time_point at) {
  return fmt::format("{}/{}/{}.zip", owner, name, archiveStamp(at));
}

std::string bundleName(std::string_view owner, std::string_view name, std::chrono::system_clock::time_point at) {
  return fmt::format("{}/{}/{}.bundle", owner, name, archiveStamp(at));
}

bool isArchiveName(std::string_view key, std::string_view owner, std::string_view name) {
  const std::string prefix = fmt::format("{}/{}/", owner, name);
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  // YYYYMMDD-HHMMSS
  constexpr std::size_t kStampSize = 15;
  if (rest.size() < kStampSize) return false;
  // Only the shape is checked, so "99999999-999999" passes; index 8 is the dash after the eight
  // date digits.
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (i == 8 ? rest[i] != '-' : !digit) return false;
  }
  rest.remove_prefix(kStampSize);
  // The whole remainder must equal an extension, so a key ending in ".zip.tmp" is refused.
  for (const std::string_view extension : kArchiveExtensions)
    if (rest == extension) return true;
  return false;
}

std::string scratchPath(std::string_view root, std::string_view archive_name) {
  return fmt::format("{}{}", root, archive_name);
}

}  // namespace mirror
