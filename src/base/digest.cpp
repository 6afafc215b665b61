/*
 * Computes digests in two ways: one-shot calls over a whole buffer, and incremental objects that
 * own OpenSSL contexts between updates. Both draw on the same cached algorithm objects, and an
 * OpenSSL failure ends the process instead of reaching the caller. The text encoders at the centre
 * work on any bytes and serve both ways.
 */
#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace base {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a
// few hundred bytes.
const EVP_MD* sha256Md() {
  // A function-local static is initialised once even when threads race here. A failed fetch is
  // cached as null too, which is why newContext and digestOnce test md.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* md5Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx newContext(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  // Allocation failure or a missing default provider leaves nothing sensible
  // to return, and no caller can go on without its digest.
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
  return ctx;
}

// N must equal the digest size of the algorithm ctx was set up with: the final call writes that
// many bytes into out before length can be compared.
template <std::size_t N>
std::array<std::uint8_t, N> finishContext(EVP_MD_CTX* ctx) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N) std::abort();
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> digestOnce(const EVP_MD* md, std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1 || length != N)
    std::abort();
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digestOnce<32>(sha256Md(), bytes); }
std::string sha256Hex(std::string_view bytes) { return hexLower(sha256(bytes)); }
Md5Digest md5(std::string_view bytes) { return digestOnce<16>(md5Md(), bytes); }

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (HMAC(sha256Md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out.data(), &length) == nullptr ||
      length != out.size())
    std::abort();
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed, so a byte such as 0xAF would shift as a negative number and index
    // before the table. As unsigned it gives 'a' and then 'f'.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0xf];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, read back as four 6-bit indexes. "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, hence "TWFu".
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes left over are padded with zero bits, and '=' fills the group: "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Sha256::Impl {
  MdCtx ctx = newContext(sha256Md());
};
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, not in the header, because unique_ptr can only delete Impl where that type is
// complete.
Sha256::~Sha256() = default;
// The moved-from object is left with a null impl_, so it may only be destroyed or assigned to;
// update() or finish() would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) std::abort();
}
Sha256Digest Sha256::finish() { return finishContext<32>(impl_->ctx.get()); }

// Two independent contexts, each fed the same chunks in the same order, so both digests describe
// identical bytes.
struct WindowDigester::Impl {
  MdCtx md5 = newContext(md5Md());
  MdCtx sha256 = newContext(sha256Md());
};
WindowDigester::WindowDigester() : impl_(std::make_unique<Impl>()) {}
WindowDigester::~WindowDigester() = default;
WindowDigester::WindowDigester(WindowDigester&&) noexcept = default;
WindowDigester& WindowDigester::operator=(WindowDigester&&) noexcept = default;
void WindowDigester::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->md5.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestUpdate(impl_->sha256.get(), bytes.data(), bytes.size()) != 1)
    std::abort();
}
WindowDigests WindowDigester::finish() {
  return {base64(finishContext<16>(impl_->md5.get())), hexLower(finishContext<32>(impl_->sha256.get()))};
}

WindowDigests windowDigests(std::string_view bytes) {
  WindowDigester digester;
  digester.update(bytes);
  return digester.finish();
}

}  // namespace base
