// Message digests over OpenSSL libcrypto (EVP): SHA-256, MD5, HMAC-SHA256,
// hex and Base64 text forms. The digest objects are fetched once per process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 of bytes (64 characters).
[[nodiscard]] std::string sha256Hex(std::string_view bytes);
[[nodiscard]] Md5Digest md5(std::string_view bytes);
[[nodiscard]] Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// Lower-case hex of any byte string.
[[nodiscard]] std::string hexLower(std::string_view bytes);
template <std::size_t N>
[[nodiscard]] std::string hexLower(const std::array<std::uint8_t, N>& digest) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}
// Standard Base64 with padding (RFC 4648 section 4).
[[nodiscard]] std::string base64(std::string_view bytes);
template <std::size_t N>
[[nodiscard]] std::string base64(const std::array<std::uint8_t, N>& digest) {
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}

// Incremental SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The MD5 (as Base64) and the SHA-256 (as hex) of the same bytes, computed
// in one pass over them.
struct WindowDigests {
  std::string md5_base64;
  std::string sha256_hex;
};
class WindowDigester {
 public:
  WindowDigester();
  ~WindowDigester();
  WindowDigester(WindowDigester&&) noexcept;
  WindowDigester& operator=(WindowDigester&&) noexcept;
  void update(std::string_view bytes);
  [[nodiscard]] WindowDigests finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
[[nodiscard]] WindowDigests windowDigests(std::string_view bytes);

}  // namespace base
