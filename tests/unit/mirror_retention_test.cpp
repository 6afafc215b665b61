#include "mirror/repository/retention.h"

#include <gtest/gtest.h>

#include <map>

namespace mirror {
namespace {

TEST(Retention, OnlyThisFunctionsKeyFormsAreArchivesNewestFirst) {
  const std::vector<storage::ListedObject> listed = {
      {"o/r/20240101-000000.zip", 1},    {"o/r/20240301-000000.zip", 1},  {"o/r/20240201-000000.zip", 1},
      {"o/r/20240401-000000.bundle", 1}, {"o/r/latest.json", 1},          {"o/r/20240501-000000.zip.bak", 1},
      {"o/r/x/20240601-000000.zip", 1},  {"o/r/2024-0701-000000.zip", 1}, {"o/r/20240801-00000.zip", 1},
      {"o/rr/20240901-000000.zip", 1},   {"o/r/20241001-0000a0.zip", 1},  {"o/r/manual-copy.zip", 1},
  };
  EXPECT_EQ(
      storedArchives(listed, "o/r/", ".zip"),
      (std::vector<std::string>{"o/r/20240301-000000.zip", "o/r/20240201-000000.zip", "o/r/20240101-000000.zip"}));
  EXPECT_EQ(storedArchives(listed, "o/r/", ".bundle"), (std::vector<std::string>{"o/r/20240401-000000.bundle"}));
}

TEST(Retention, BundleHeadsTellCompleteFromIncremental) {
  const std::string oid(40, 'a');
  const struct {
    std::string head;
    std::optional<bool> complete;
  } kCases[] = {
      {"# v2 git bundle\n" + oid + " refs/heads/main\n\nPACK", true},
      {"# v2 git bundle\n-" + oid + " old tip\n" + oid + " refs/heads/main\n\nPACK", false},
      {"# v3 git bundle\n@object-format=sha256\n" + std::string(64, 'b') + " HEAD\n\n", true},
      {"# v3 git bundle\n@object-format=sha1\n@filter=blob:none\n-" + oid + "\n", false},
      {"# v2 git bundle\n\nPACK", true},  // an empty repository's bundle
      {"# v2 git bundle\n" + oid.substr(0, 10), std::nullopt},
      {"PK\x03\x04 not a bundle\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(bundleIsComplete(c.head), c.complete);
  }
}

TEST(Retention, KeepsTheNewestAndNeverTheStoredOrTheMarkersOwn) {
  const std::vector<std::string> four = {"o/r/4.zip", "o/r/3.zip", "o/r/2.zip", "o/r/1.zip"};
  const struct {
    std::string_view what;
    int keep;
    std::string stored;
    std::set<std::string> protect;
    std::vector<std::string> beyond;
  } kCases[] = {
      {"newest two", 2, "o/r/4.zip", {}, {"o/r/2.zip", "o/r/1.zip"}},
      {"the marker's archive stays", 2, "o/r/4.zip", {"o/r/1.zip"}, {"o/r/2.zip"}},
      {"keep one", 1, "o/r/4.zip", {}, {"o/r/3.zip", "o/r/2.zip", "o/r/1.zip"}},
      {"more kept than stored", 10, "o/r/4.zip", {}, {}},
      {"stored is never deleted, wherever it sorts", 1, "o/r/2.zip", {}, {"o/r/3.zip", "o/r/1.zip"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(archivesBeyond(four, c.keep, c.stored, c.protect), c.beyond);
  }
}

// Bundles 1 (complete) 2 3 (incremental on 1, then 2) 4 (complete) 5 6
// (incremental): a kept incremental bundle keeps its chain back to its
// complete one; one that cannot be read keeps everything.
TEST(Retention, AKeptIncrementalBundleKeepsItsChain) {
  const std::vector<std::string> bundles = {"6", "5", "4", "3", "2", "1"};
  const std::map<std::string, std::optional<bool>> complete = {{"6", false}, {"5", false}, {"4", true},
                                                               {"3", false}, {"2", false}, {"1", true}};
  std::vector<std::string> asked;
  const CompleteBundle ask = [&](const std::string& key) {
    asked.push_back(key);
    return complete.at(key);
  };
  const struct {
    int keep;
    std::vector<std::string> beyond;
    std::vector<std::string> asked;
  } kCases[] = {
      {1, {"3", "2", "1"}, {"6", "5", "4"}},
      {3, {"3", "2", "1"}, {"4"}},
      {4, {}, {"3", "2"}},
      {6, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.keep);
    asked.clear();
    EXPECT_EQ(archivesBeyond(bundles, c.keep, "6", {}, ask), c.beyond);
    EXPECT_EQ(asked, c.asked);
  }
  const CompleteBundle unreadable = [&](const std::string& key) -> std::optional<bool> {
    return key == "5" ? std::nullopt : complete.at(key);
  };
  EXPECT_EQ(archivesBeyond(bundles, 1, "6", {}, unreadable), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirror
