#include "base/crc.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string filled(std::size_t size, auto byte_at) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(byte_at(i));
  return bytes;
}

const std::string kCheck = "123456789";
const std::string kZeros32(32, '\0');
const std::string kOnes32(32, '\xFF');
const std::string kUp32 = filled(32, [](std::size_t i) { return i; });
const std::string kDown32 = filled(32, [](std::size_t i) { return 31 - i; });
const std::string kZeros4k(4096, '\0');
const std::string kOnes4k(4096, '\xFF');
const std::string kUp4k = filled(4096, [](std::size_t i) { return i % 256; });
const std::string kDown4k = filled(4096, [](std::size_t i) { return 255 - i % 256; });

// The check value of the CRC catalogue, RFC 3720 appendix B.4 (iSCSI) and
// the NVM Command Set's CRC-64 examples.
TEST(Crc, PublishedVectors) {
  const struct {
    const std::string* bytes;
    std::uint32_t want;
  } k32[] = {{&kCheck, 0xE3069283u},
             {&kZeros32, 0x8A9136AAu},
             {&kOnes32, 0x62A8AB43u},
             {&kUp32, 0x46DD794Eu},
             {&kDown32, 0x113FDB5Cu}};
  for (const auto& c : k32) {
    SCOPED_TRACE(c.bytes->size());
    EXPECT_EQ(crc32c(*c.bytes), c.want);
  }
  const struct {
    const std::string* bytes;
    std::uint64_t want;
  } k64[] = {{&kCheck, 0xAE8B14860A799888ull},
             {&kZeros4k, 0x6482D367EB22B64Eull},
             {&kOnes4k, 0xC0DDBA7302ECA3ACull},
             {&kUp4k, 0x3E729F5F6750449Cull},
             {&kDown4k, 0x9A2DF64B8E9E517Eull}};
  for (const auto& c : k64) {
    SCOPED_TRACE(c.bytes->size());
    EXPECT_EQ(crc64Nvme(*c.bytes), c.want);
  }
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc64Nvme(""), 0u);
}

// Fed whole, in 1-byte and in 7-byte pieces (the eight-byte loop and the
// byte loop meet at every offset), the value is the same.
TEST(Crc, SplitInputGivesTheSameValue) {
  const std::string bytes = filled(1000, [](std::size_t i) { return (i * 131 + 7) % 251; });
  for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    Crc32c crc32;
    Crc64Nvme crc64;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      crc32.update(std::string_view(bytes).substr(at, piece));
      crc64.update(std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(crc32.value(), crc32c(bytes));
    EXPECT_EQ(crc64.value(), crc64Nvme(bytes));
  }
}

// Two pieces' values give the whole's, at every cut, the empty pieces and a
// second piece longer than any power-of-two step included.
TEST(Crc, CombineGivesTheValueOfTheWhole) {
  const std::string bytes = filled(300, [](std::size_t i) { return (i * 37 + 11) % 256; });
  const std::string_view whole(bytes);
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto first = whole.substr(0, cut);
    const auto second = whole.substr(cut);
    EXPECT_EQ(crc32cCombine(crc32c(first), crc32c(second), second.size()), crc32c(whole));
    EXPECT_EQ(crc64NvmeCombine(crc64Nvme(first), crc64Nvme(second), second.size()), crc64Nvme(whole));
  }
  EXPECT_EQ(crc32cCombine(crc32c(kCheck), crc32c(kZeros4k), kZeros4k.size()), crc32c(kCheck + kZeros4k));
  EXPECT_EQ(crc64NvmeCombine(crc64Nvme(kCheck), crc64Nvme(kUp4k), kUp4k.size()), crc64Nvme(kCheck + kUp4k));
}

}  // namespace
}  // namespace base
