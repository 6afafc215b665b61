#include "mirror/scratch.h"

#include <ctime>

#include <fmt/format.h>

#include "base/env.h"

namespace mirror {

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

std::string scratchPath(std::string_view root, std::string_view archive_name) {
  return fmt::format("{}{}", root, archive_name);
}

}  // namespace mirror
