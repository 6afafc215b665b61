#include "mirror/incremental/bundle_marker.h"

#include <gtest/gtest.h>

#include <string>

namespace mirror {
namespace {

const RepoLocator kRepo{"octo", "hello"};
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');
const std::string kKey1 = "octo/hello/20240101-000000.bundle", kKey2 = "octo/hello/20240102-000000.bundle";

BundleMarker sample() {
  git::RefList refs;
  refs.refs = {{kA, "refs/heads/feature/x"}, {kB, "refs/heads/main"}, {kC, "refs/tags/v1"}};
  refs.head = kB;
  return BundleMarker{kKey2, refs, {kKey1, kKey2}};
}

TEST(BundleMarker, DocumentReadsBack) {
  const BundleMarker marker = sample();
  EXPECT_EQ(bundleMarkerDocument(marker), R"({"key":")" + kKey2 + R"(","object_format":"sha1","head":")" + kB +
                                              R"(","refs":[["refs/heads/feature/x",")" + kA +
                                              R"("],["refs/heads/main",")" + kB + R"("],["refs/tags/v1",")" + kC +
                                              R"("]],"chain":[")" + kKey1 + R"(",")" + kKey2 + R"("]})");
  auto back = parseBundleMarker(bundleMarkerDocument(marker), kRepo);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, marker);

  BundleMarker empty{kKey1, {}, {kKey1}};
  empty.refs.format = git::ObjectFormat::Sha256;
  auto empty_back = parseBundleMarker(bundleMarkerDocument(empty), kRepo);
  ASSERT_TRUE(empty_back) << empty_back.error().text();
  EXPECT_EQ(*empty_back, empty);
}

TEST(BundleMarker, RefusesWhatItDidNotWrite) {
  const auto with = [](std::string_view from, std::string_view to) {
    std::string text = bundleMarkerDocument(sample());
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {with(kKey2 + "\",\"object", "octo/hello/20240102-000000.zip\",\"object"), "no bundle key"},
      {with(kKey2 + "\",\"object", "other/hello/20240102-000000.bundle\",\"object"), "no bundle key"},
      {with(kKey2 + "\",\"object", "octo/hello/2024010-0000000.bundle\",\"object"), "no bundle key"},
      {with("\"sha1\"", "\"md5\""), "no object format"},
      {with("\"head\":\"" + kB, "\"head\":\"" + kB.substr(1)), "a malformed head"},
      {with("refs/heads/main", "refs/heads/ma in"), "a malformed ref"},
      {with("\"" + kC + "\"]", "\"" + kC + "\",1]"), "a malformed ref"},
      {with("\",\"" + kKey2 + "\"]}", "\"]}"), "a chain that does not end with key"},
      {with("\"" + kKey2 + "\"]}", "\"" + kKey2 + "\",\"" + kKey1 + "\"]}"), "a chain that does not end with key"},
      {with("\"chain\":[\"" + kKey1 + "\",\"" + kKey2 + "\"]", "\"chain\":[]"), "no chain"},
      {with("\"chain\":[\"" + kKey1, "\"chain\":[\"../x"), "a chain link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseBundleMarker(c.text, kRepo);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().type(), "InvalidMarker");
    EXPECT_NE(parsed.error().text().find(c.reason), std::string::npos) << parsed.error().text();
  }
}

TEST(PlanBundle, ChainsOnBranchTipsUntilTheChainIsFull) {
  const BundleMarker previous = sample();  // a chain of two
  git::RefList current;
  current.refs = {{kC, "refs/heads/main"}};
  const std::string next = "octo/hello/20240103-000000.bundle";

  const BundlePlan incremental = planBundle(current, previous, 3, next);
  EXPECT_EQ(incremental.prerequisites, (std::vector<std::string>{kA, kB}));  // the tag's object is no prerequisite
  EXPECT_EQ(incremental.haves, (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(incremental.chain, (std::vector<std::string>{kKey1, kKey2, next}));

  git::RefList sha256 = current;
  sha256.format = git::ObjectFormat::Sha256;
  BundleMarker tags_only = previous;
  tags_only.refs.refs = {{kC, "refs/tags/v1"}};
  const struct {
    const char* what;
    const git::RefList& current;
    std::optional<BundleMarker> previous;
    int limit;
  } complete[] = {
      {"no marker", current, std::nullopt, 3},      {"no chain", current, previous, 0},
      {"chain of one", current, previous, 1},       {"chain full", current, previous, 2},
      {"other object format", sha256, previous, 3}, {"no branch before", current, tags_only, 3},
  };
  for (const auto& c : complete) {
    SCOPED_TRACE(c.what);
    const BundlePlan plan = planBundle(c.current, c.previous, c.limit, next);
    EXPECT_TRUE(plan.prerequisites.empty());
    EXPECT_TRUE(plan.haves.empty());
    EXPECT_EQ(plan.chain, std::vector<std::string>{next});
  }
}

}  // namespace
}  // namespace mirror
