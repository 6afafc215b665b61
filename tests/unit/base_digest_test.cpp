/*
 * Checks the SHA-256, MD5, HMAC and Base64 functions against known answers, then takes the
 * one-shot results as the reference for the incremental Sha256 and WindowDigester, fed the same
 * bytes in pieces.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Digest, PublishedVectors) {
  // FIPS 180-2 and RFC 1321 examples
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexLower(md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  // RFC 4231 test case 2
  EXPECT_EQ(hexLower(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, Base64FollowsRfc4648) {
  const struct {
    std::string_view in, out;
  } kCases[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64(c.in), c.out);
  }
  // The explicit length keeps the NUL byte, which a conversion from the bare literal would cut
  // off.
  EXPECT_EQ(base64(std::string_view("\xff\xfe\x00", 3)), "//4A");
  EXPECT_EQ(base64(md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");  // Content-MD5 of an empty body
}

TEST(Digest, IncrementalEqualsOneShotForAnySplit) {
  std::string bytes;
  // The pattern repeats only every 251 bytes, a prime, so it never lines up with the 64-byte
  // blocks of the hashes and a swapped or repeated block changes the digest.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 31 % 251);
  const WindowDigests want{base64(md5(bytes)), sha256Hex(bytes)};
  // 7 does not divide the block size, so updates straddle blocks; 4096 leaves a shorter last piece
  // of 904 bytes, which substr clamps.
  for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    Sha256 sha;
    WindowDigester both;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      sha.update(std::string_view(bytes).substr(at, piece));
      both.update(std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(hexLower(sha.finish()), want.sha256_hex);
    const WindowDigests got = both.finish();
    EXPECT_EQ(got.md5_base64, want.md5_base64);
    EXPECT_EQ(got.sha256_hex, want.sha256_hex);
  }
  EXPECT_EQ(windowDigests(bytes).sha256_hex, want.sha256_hex);
}

}  // namespace
}  // namespace base
