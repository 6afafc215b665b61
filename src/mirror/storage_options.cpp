/*
 * Copies the storage settings into an archive's object fields and derives two values itself: the
 * bucket key flag and the moment the lock runs out.
 */
#include "mirror/storage_options.h"

#include <fmt/format.h>

namespace mirror {

storage::ObjectFields archiveFields(const StorageSettings& settings, std::chrono::system_clock::time_point stamp) {
  storage::ObjectFields fields;
  fields.storage_class = settings.storage_class;
  fields.server_side_encryption = settings.server_side_encryption;
  fields.kms_key_id = settings.kms_key_id;
  // On only for exactly aws:kms; AES256 or an empty setting leaves it off.
  fields.bucket_key = settings.server_side_encryption == "aws:kms";
  fields.tagging = settings.tagging;
  fields.checksum = settings.checksum;
  if (settings.lock) {
    fields.lock_mode = settings.lock->mode;
    // Each lock day is a plain 24 hours in UTC: 2027-01-01T04:05:06.9Z plus 30 days gives
    // 2027-01-31T04:05:06Z, the fraction cut off.
    const auto until = std::chrono::floor<std::chrono::seconds>(stamp) + std::chrono::days(settings.lock->days);
    const auto day = std::chrono::floor<std::chrono::days>(until);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(until - day);
    fields.lock_retain_until = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                           time.hours().count(), time.minutes().count(), time.seconds().count());
  }
  return fields;
}

}  // namespace mirror
