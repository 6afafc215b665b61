#include "git/pack_check.h"

#include <gtest/gtest.h>

#include <string>

#include "support/git_packs.h"

namespace {

// The check of bytes fed in pieces; its first error, or none.
Status check(std::string_view bytes, git::ObjectFormat format, std::size_t piece) {
  git::PackChecker checker(format);
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    if (auto updated = checker.update(bytes.substr(at, piece)); !updated) return updated;
  return checker.finish();
}

TEST(PackChecker, AcceptsPacksGitWrote) {
  for (const auto& [name, format] :
       {std::pair{"ofs.pack", git::ObjectFormat::Sha1}, std::pair{"ref.pack", git::ObjectFormat::Sha1},
        std::pair{"sha256.pack", git::ObjectFormat::Sha256}}) {
    const std::string pack = testing_support::gitPack(name);
    ASSERT_GT(pack.size(), 1000u) << name;
    for (const std::size_t piece : {pack.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(piece));
      git::PackChecker checker(format);
      for (std::size_t at = 0; at < pack.size(); at += piece) ASSERT_TRUE(checker.update(pack.substr(at, piece)));
      auto finished = checker.finish();
      EXPECT_TRUE(finished) << finished.error().text();
      EXPECT_EQ(checker.objectCount(), 17u);
      EXPECT_EQ(checker.size(), pack.size());
    }
  }
}

TEST(PackChecker, EmptyPackIsGitsAndPasses) {
  const unsigned char want[] = {0x50, 0x41, 0x43, 0x4b, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                                0x00, 0x02, 0x9d, 0x08, 0x82, 0x3b, 0xd8, 0xa8, 0xea, 0xb5, 0x10,
                                0xad, 0x6a, 0xc7, 0x5c, 0x82, 0x3c, 0xfd, 0x3e, 0xd3, 0x1e};
  EXPECT_EQ(git::emptyPack(git::ObjectFormat::Sha1), std::string(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_EQ(git::emptyPack(git::ObjectFormat::Sha256).size(), 44u);
  for (const auto format : {git::ObjectFormat::Sha1, git::ObjectFormat::Sha256})
    EXPECT_TRUE(check(git::emptyPack(format), format, 1));
}

// Each byte flipped anywhere is caught, whether by the entry walk or by the trailer.
TEST(PackChecker, CatchesEveryFlippedByte) {
  const std::string pack = testing_support::gitPack("ofs.pack");
  for (std::size_t at = 0; at < pack.size(); ++at) {
    std::string broken = pack;
    broken[at] = static_cast<char>(broken[at] ^ 0x10);
    auto checked = check(broken, git::ObjectFormat::Sha1, 4096);
    ASSERT_FALSE(checked) << "flipped byte " << at << " passed";
    EXPECT_EQ(checked.error().type(), "PackError");
  }
}

TEST(PackChecker, NamesTheFault) {
  const std::string pack = testing_support::gitPack("ofs.pack");
  const auto withCount = [&](unsigned char count) {
    std::string changed = pack;
    changed[11] = static_cast<char>(count);
    return changed;
  };
  std::string trailer = pack;
  trailer.back() = static_cast<char>(trailer.back() ^ 1);
  const struct {
    const char* what;
    std::string bytes;
    const char* fragment;
  } cases[] = {
      {"nothing", "", "ends inside its header"},
      {"cut in the header", pack.substr(0, 7), "ends inside its header"},
      {"cut in an object", pack.substr(0, pack.size() / 2), "the pack ends inside object"},
      {"cut in the trailer", pack.substr(0, pack.size() - 3), "ends inside its trailing checksum"},
      {"wrong trailer", trailer, "trailing checksum does not match"},
      {"junk after the trailer", pack + "x", "bytes after the pack's trailer"},
      {"signature", "PACX" + pack.substr(4), "does not start with PACK"},
      {"version", pack.substr(0, 7) + "\x04" + pack.substr(8), "unsupported pack version 4"},
      {"one object more", withCount(18), "object 18 has corrupt compressed data"},
      {"one object less", withCount(16), "trailing checksum does not match"},
      {"SHA-256 pack checked as SHA-1", testing_support::gitPack("sha256.pack"), "trailing checksum does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      auto checked = check(c.bytes, git::ObjectFormat::Sha1, piece);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().type(), "PackError");
      EXPECT_NE(checked.error().text().find(c.fragment), std::string::npos) << checked.error().text();
    }
  }
}

}  // namespace
