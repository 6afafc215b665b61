#include "git/refs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');

TEST(BundleHeader, WritesV2ForSha1AndV3ForSha256) {
  git::RefList list;
  list.refs = {{kA, "refs/heads/main"}, {kB, "refs/tags/v1"}};
  list.head = kA;
  EXPECT_EQ(git::bundleHeader(list),
            "# v2 git bundle\n" + kA + " refs/heads/main\n" + kB + " refs/tags/v1\n" + kA + " HEAD\n\n");
  const std::string prerequisites[] = {kC};
  EXPECT_EQ(git::bundleHeader(list, prerequisites),
            "# v2 git bundle\n-" + kC + "\n" + kA + " refs/heads/main\n" + kB + " refs/tags/v1\n" + kA + " HEAD\n\n");

  git::RefList sha256;
  sha256.format = git::ObjectFormat::Sha256;
  sha256.refs = {{std::string(64, 'd'), "refs/heads/main"}};
  EXPECT_EQ(git::bundleHeader(sha256),
            "# v3 git bundle\n@object-format=sha256\n" + std::string(64, 'd') + " refs/heads/main\n\n");
  EXPECT_EQ(git::bundleHeader(git::RefList{}), "# v2 git bundle\n\n");
}

TEST(RefNames, RefusesWhatABundleLineCannotCarry) {
  for (const std::string_view good : {"refs/heads/main", "refs/heads/feature/x", "refs/tags/v1.0", "refs/heads/a-b_c"})
    EXPECT_TRUE(git::isSafeRefName(good)) << good;
  for (const std::string_view bad : {"", "refs/heads/a b", "refs/heads/a\nb", "refs/heads/../x", "refs/heads/.hidden",
                                     "refs/heads//x", "refs/heads/x/", "refs/heads/a\\b", "refs/heads/\x7f"})
    EXPECT_FALSE(git::isSafeRefName(bad)) << bad;
  EXPECT_TRUE(git::isObjectName(kA, git::ObjectFormat::Sha1));
  EXPECT_FALSE(git::isObjectName(kA, git::ObjectFormat::Sha256));
  EXPECT_FALSE(git::isObjectName(std::string(39, 'a') + "A", git::ObjectFormat::Sha1));
}

TEST(DistinctObjects, KeepsFirstOrder) {
  const git::Ref refs[] = {{kB, "refs/heads/a"}, {kA, "refs/heads/b"}, {kB, "refs/tags/c"}};
  EXPECT_EQ(git::distinctObjects(refs), (std::vector<std::string>{kB, kA}));
}

}  // namespace
