/*
 * Computes S3 checksums over bytes as they arrive and renders them in the forms S3 expects. A
 * ChecksumDigester holds one running hash, chosen at construction, and counts the bytes it is fed;
 * finish() packs digest bytes and length into a Checksum. multipartChecksum() later folds such
 * values, in part order, into the one for the whole object.
 */
#include "storage/checksum.h"

#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"

namespace storage {
namespace {

// Shifts rather than copies memory, so the result does not depend on the host's byte order:
// 0x01020304 gives the bytes 01 02 03 04. T must be unsigned.
template <class T>
std::string bigEndian(T value) {
  std::string bytes(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((value >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
  return bytes;
}

template <class T>
T fromBigEndian(std::string_view bytes) {
  T value = 0;
  // The cast to unsigned char matters: a negative char such as 0x80 would be sign-extended and set
  // all the higher bits. The caller passes exactly sizeof(T) bytes, as more would push the first
  // ones out.
  for (const char c : bytes) value = static_cast<T>((value << 8) | static_cast<unsigned char>(c));
  return value;
}

std::string digestText(const base::Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

std::string_view checksumName(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::Crc32c: return "CRC32C";
    case ChecksumAlgorithm::Crc64Nvme: return "CRC64NVME";
    case ChecksumAlgorithm::Sha256: return "SHA256";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string checksumHeader(ChecksumAlgorithm algorithm) {
  return "x-amz-checksum-" + base::asciiLower(checksumName(algorithm));
}

std::string checksumElement(ChecksumAlgorithm algorithm) { return fmt::format("Checksum{}", checksumName(algorithm)); }

std::string_view multipartChecksumType(ChecksumAlgorithm algorithm) {
  return algorithm == ChecksumAlgorithm::Sha256 ? "COMPOSITE" : "FULL_OBJECT";
}

std::string Checksum::base64() const { return base::base64(digest); }

// The variant starts out as its first alternative, so the one matching algorithm_ is put in place
// here, before any update().
ChecksumDigester::ChecksumDigester(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::Crc32c: state_.emplace<base::Crc32c>(); break;
    case ChecksumAlgorithm::Crc64Nvme: state_.emplace<base::Crc64Nvme>(); break;
    case ChecksumAlgorithm::Sha256: state_.emplace<base::Sha256>(); break;
  }
}

void ChecksumDigester::update(std::string_view bytes) {
  // The length is recorded because combining CRCs later depends on it.
  length_ += bytes.size();
  std::visit([bytes](auto& state) { state.update(bytes); }, state_);
}

Checksum ChecksumDigester::finish() {
  // The variant holds one alternative, so exactly one of the three tests below fills the digest.
  Checksum checksum{algorithm_, "", length_};
  if (auto* crc = std::get_if<base::Crc32c>(&state_)) checksum.digest = bigEndian(crc->value());
  if (auto* crc = std::get_if<base::Crc64Nvme>(&state_)) checksum.digest = bigEndian(crc->value());
  if (auto* sha = std::get_if<base::Sha256>(&state_)) checksum.digest = digestText(sha->finish());
  return checksum;
}

Checksum checksumOf(ChecksumAlgorithm algorithm, std::string_view bytes) {
  ChecksumDigester digester(algorithm);
  digester.update(bytes);
  return digester.finish();
}

Checksum sha256Checksum(std::string_view sha256_hex, std::uint64_t length) {
  // Correct for 0-9 and a-f only, without any check: "a3" gives 10 * 16 + 3 = 163, while
  // upper-case letters would give wrong values. An odd last character is dropped.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string digest(sha256_hex.size() / 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<char>(nibble(sha256_hex[2 * i]) * 16 + nibble(sha256_hex[2 * i + 1]));
  return Checksum{ChecksumAlgorithm::Sha256, std::move(digest), length};
}

// The first part's algorithm is applied to all, so a mixed list would give a meaningless value.
std::string multipartChecksum(std::span<const Checksum> parts) {
  if (parts.empty()) return "";
  switch (parts.front().algorithm) {
    case ChecksumAlgorithm::Crc32c: {
      // The fold starts from the first part's CRC. Each step needs the length of the part being
      // appended, never that of the first, so a single part comes out unchanged.
      auto value = fromBigEndian<std::uint32_t>(parts.front().digest);
      for (const Checksum& part : parts.subspan(1))
        value = base::crc32cCombine(value, fromBigEndian<std::uint32_t>(part.digest), part.length);
      return base::base64(bigEndian(value));
    }
    case ChecksumAlgorithm::Crc64Nvme: {
      auto value = fromBigEndian<std::uint64_t>(parts.front().digest);
      for (const Checksum& part : parts.subspan(1))
        value = base::crc64NvmeCombine(value, fromBigEndian<std::uint64_t>(part.digest), part.length);
      return base::base64(bigEndian(value));
    }
    case ChecksumAlgorithm::Sha256: {
      base::Sha256 composite;
      // Hashes the raw digest bytes, not their Base64 or hex text. Three parts end in "-3", and
      // even a single part gets its "-1".
      for (const Checksum& part : parts) composite.update(part.digest);
      return fmt::format("{}-{}", base::base64(composite.finish()), parts.size());
    }
  }
  return "";
}

}  // namespace storage
