// How archives are stored (storage class, encryption, tags, checksum,
// retention) and how many of them are kept: part of the run's settings, read
// in run/storage_settings.h. None of it applies to the marker.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "storage/checksum.h"
#include "storage/s3_client.h"

namespace mirror {

inline constexpr int kMaxLockDays = 36500;  // 100 years
inline constexpr int kMaxKeep = 10000;
inline constexpr std::size_t kMaxTags = 10;  // S3's limit per object
inline constexpr std::size_t kMaxTagKey = 128;
inline constexpr std::size_t kMaxTagValue = 256;
// KMS key ids, aliases and ARNs are well under this.
inline constexpr std::size_t kMaxKmsKeyId = 2048;

struct ObjectLock {
  std::string mode;  // GOVERNANCE or COMPLIANCE
  int days = 0;      // 1 .. kMaxLockDays after the archive's stamp
};

struct StorageSettings {
  std::string storage_class;           // REPOMIRROR_STORAGE_CLASS
  std::string server_side_encryption;  // REPOMIRROR_SSE: AES256 or aws:kms
  std::string kms_key_id;              // REPOMIRROR_SSE=aws:kms:KEY
  // REPOMIRROR_TAGS, each key and value percent-encoded anew, so the header
  // holds printable ASCII whatever the value held.
  std::string tagging;
  std::optional<storage::ChecksumAlgorithm> checksum;  // REPOMIRROR_CHECKSUM
  std::optional<ObjectLock> lock;                      // REPOMIRROR_OBJECT_LOCK=MODE:DAYS
  std::optional<int> keep;                             // REPOMIRROR_KEEP: archives kept per format
};

// What a stored archive carries by these settings: the lock's retain-until
// date is stamp + days, in ISO 8601 UTC ("2027-01-31T04:05:06Z").
[[nodiscard]] storage::ObjectFields archiveFields(const StorageSettings& settings,
                                                  std::chrono::system_clock::time_point stamp);

}  // namespace mirror
