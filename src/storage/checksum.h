// The checksums S3 keeps with an object (x-amz-checksum-*): CRC-32C,
// CRC-64/NVME and SHA-256, computed as the bytes pass, and the object-level
// value of a multipart upload made from its parts' values. The CRCs of a
// multipart upload are of the FULL_OBJECT type (the parts' values combined
// into the value of the whole object, as S3 computes it); SHA-256 is only
// COMPOSITE there (the SHA-256 of the parts' digests, then "-" and the count
// of parts), as S3 allows nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/crc.h"
#include "base/digest.h"

namespace storage {

enum class ChecksumAlgorithm { Crc32c, Crc64Nvme, Sha256 };

// "CRC32C", "CRC64NVME", "SHA256": the value of x-amz-sdk-checksum-algorithm
// and x-amz-checksum-algorithm.
[[nodiscard]] std::string_view checksumName(ChecksumAlgorithm algorithm);
// "x-amz-checksum-crc32c", ...: the header that carries a value.
[[nodiscard]] std::string checksumHeader(ChecksumAlgorithm algorithm);
// "ChecksumCRC32C", ...: the XML element of a part and of a result.
[[nodiscard]] std::string checksumElement(ChecksumAlgorithm algorithm);
// "FULL_OBJECT" for the CRCs, "COMPOSITE" for SHA-256.
[[nodiscard]] std::string_view multipartChecksumType(ChecksumAlgorithm algorithm);

// One piece's checksum: the digest's bytes (a CRC big-endian) and the
// piece's length, which the combination of CRCs needs.
struct Checksum {
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::Crc32c;
  std::string digest;
  std::uint64_t length = 0;
  // The Base64 text S3 sends and takes.
  [[nodiscard]] std::string base64() const;
};

// Digests bytes as they pass: update() any number of times, finish() once.
class ChecksumDigester {
 public:
  explicit ChecksumDigester(ChecksumAlgorithm algorithm);
  void update(std::string_view bytes);
  [[nodiscard]] Checksum finish();

 private:
  ChecksumAlgorithm algorithm_;
  std::uint64_t length_ = 0;
  std::variant<base::Crc32c, base::Crc64Nvme, base::Sha256> state_;
};
[[nodiscard]] Checksum checksumOf(ChecksumAlgorithm algorithm, std::string_view bytes);
// The SHA-256 checksum from the lower-case hex digest already computed of
// the same bytes (the payload hash of a signed request), so the bytes are not
// hashed twice.
[[nodiscard]] Checksum sha256Checksum(std::string_view sha256_hex, std::uint64_t length);

// The object-level value (Base64 text) of a multipart upload from its parts'
// checksums in part order, all of one algorithm: the combined CRC, or for
// SHA-256 the composite "BASE64-N". Empty parts give the empty text.
[[nodiscard]] std::string multipartChecksum(std::span<const Checksum> parts);

}  // namespace storage
