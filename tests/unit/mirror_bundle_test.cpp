#include "mirror/repository/bundle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mirror/transcript.h"
#include "support/git_packs.h"
#include "support/scripted_transport.h"

namespace mirror {
namespace {

using testing_support::reply;

const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');
const std::string kKey = "octo/hello/20240102-000000.bundle", kOldKey = "octo/hello/20240101-000000.bundle";
const std::string kGitUrl = "https://github.com/octo/hello.git";

std::string pkt(std::string_view payload) { return git::pktLine(payload); }

// What became of one opened writer.
struct Written {
  std::string key, bytes;
  bool finished = false, aborted = false;
};

class RecordingWriter final : public BundleWriter {
 public:
  explicit RecordingWriter(Written& into) : into_(&into) {}
  Status write(std::string_view bytes) override {
    into_->bytes.append(bytes);
    return {};
  }
  Result<std::uint64_t> finish() override {
    into_->finished = true;
    return into_->bytes.size();
  }
  void abort() override { into_->aborted = true; }

 private:
  Written* into_;
};

struct Fixture {
  testing_support::ScriptedTransport transport;
  net::Client client{transport};
  std::vector<std::unique_ptr<Written>> writers;
  std::string lines;

  Result<StoredBundle> store(const BundleJob& job) {
    HeldLines held;
    auto stored = storeBundle(job, client, [this](const std::string& key) -> Result<std::unique_ptr<BundleWriter>> {
      writers.push_back(std::make_unique<Written>(Written{key, {}, false, false}));
      return std::make_unique<RecordingWriter>(*writers.back());
    });
    lines = held.take();
    return stored;
  }
  void discovery() {
    transport.push(
        reply(200, {{"Content-Type", "application/x-git-upload-pack-advertisement"}},
              pkt("version 2\n") + pkt("ls-refs\n") + pkt("fetch\n") + pkt("object-format=sha1\n") + "0000"));
  }
  void refs(std::initializer_list<std::string> lines_of_refs) {
    std::string body;
    for (const std::string& line : lines_of_refs) body += pkt(line + "\n");
    transport.push(reply(200, {}, body + "0000"));
  }
  void pack(const std::string& bytes, bool whole = true) {
    std::string body = pkt("packfile\n");
    for (std::size_t at = 0; at < bytes.size(); at += 500) body += pkt("\x01" + bytes.substr(at, 500));
    transport.push(reply(200, {}, whole ? body + "0000" : body.substr(0, body.size() / 2)));
  }
};

BundleJob job() { return BundleJob{"https://github.com/octo/hello", {kGitUrl, "tok"}, kKey, std::nullopt, false, 0}; }

TEST(StoreBundle, WritesHeaderThenThePackAsFetched) {
  Fixture f;
  const std::string pack = testing_support::gitPack("ofs.pack");
  f.discovery();
  f.refs({kA + " HEAD symref-target:refs/heads/main", kA + " refs/heads/main", kB + " refs/tags/v1 peeled:" + kA,
          kA + " refs/tags/light"});
  f.pack(pack);
  auto stored = f.store(job());
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(f.writers.size(), 1u);
  EXPECT_EQ(f.writers[0]->key, kKey);
  EXPECT_TRUE(f.writers[0]->finished);
  EXPECT_FALSE(f.writers[0]->aborted);
  const std::string header = "# v2 git bundle\n" + kA + " refs/heads/main\n" + kA + " refs/tags/light\n" + kB +
                             " refs/tags/v1\n" + kA + " HEAD\n\n";
  EXPECT_EQ(f.writers[0]->bytes, header + pack);
  EXPECT_EQ(stored->bytes, header.size() + pack.size());
  EXPECT_FALSE(stored->unchanged);
  EXPECT_EQ(stored->marker.key, kKey);
  EXPECT_EQ(stored->marker.chain, std::vector<std::string>{kKey});
  EXPECT_EQ(stored->marker.refs.refs.size(), 3u);
  const auto sent = f.transport.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].body.find("want " + kA + "\n"), std::string::npos);
  EXPECT_NE(sent[2].body.find("want " + kB + "\n"), std::string::npos);
  EXPECT_EQ(sent[2].body.find("have "), std::string::npos);
  EXPECT_EQ(sent[2].body.find("thin-pack"), std::string::npos);
  EXPECT_EQ(f.lines, "bundling " + kGitUrl + " into " + kKey + "\n");
}

TEST(StoreBundle, EmptyRepositoryIsTheEmptyBundleWithoutAFetch) {
  Fixture f;
  f.discovery();
  f.refs({});
  auto stored = f.store(job());
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(f.writers.size(), 1u);
  EXPECT_EQ(f.writers[0]->bytes, "# v2 git bundle\n\n" + git::emptyPack(git::ObjectFormat::Sha1));
  EXPECT_EQ(f.transport.sent().size(), 2u);
}

TEST(StoreBundle, UnchangedRefsFetchNothing) {
  Fixture f;
  git::RefList refs;
  refs.refs = {{kA, "refs/heads/main"}};
  refs.head = kA;
  BundleJob unchanged = job();
  unchanged.previous = BundleMarker{kOldKey, refs, {kOldKey}};
  unchanged.skip_unchanged = true;
  f.discovery();
  f.refs({kA + " HEAD symref-target:refs/heads/main", kA + " refs/heads/main"});
  auto stored = f.store(unchanged);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->unchanged);
  EXPECT_EQ(stored->marker.key, kOldKey);
  EXPECT_TRUE(f.writers.empty());
  EXPECT_EQ(f.transport.sent().size(), 2u);
  EXPECT_EQ(f.lines, "");
}

TEST(StoreBundle, IncrementalNamesBranchTipsAndSendsHaves) {
  Fixture f;
  git::RefList refs;
  refs.refs = {{kA, "refs/heads/main"}, {kB, "refs/tags/v1"}};
  BundleJob next = job();
  next.previous = BundleMarker{kOldKey, refs, {kOldKey}};
  next.skip_unchanged = true;
  next.chain_limit = 3;
  const std::string pack = testing_support::gitPack("ofs.pack");
  f.discovery();
  f.refs({kC + " refs/heads/main", kB + " refs/tags/v1"});
  f.pack(pack);
  auto stored = f.store(next);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(f.writers.at(0)->bytes,
            "# v2 git bundle\n-" + kA + "\n" + kC + " refs/heads/main\n" + kB + " refs/tags/v1\n\n" + pack);
  EXPECT_EQ(stored->marker.chain, (std::vector<std::string>{kOldKey, kKey}));
  const std::string fetch = f.transport.sent().at(2).body;
  EXPECT_NE(fetch.find("thin-pack\n"), std::string::npos);
  EXPECT_NE(fetch.find("have " + kA + "\n"), std::string::npos);
  EXPECT_NE(fetch.find("have " + kB + "\n"), std::string::npos);
  EXPECT_NE(fetch.find("done\n"), std::string::npos);
}

TEST(StoreBundle, ABrokenAnswerIsTriedAgainFromDiscovery) {
  Fixture f;
  const std::string pack = testing_support::gitPack("ofs.pack");
  f.discovery();
  f.refs({kA + " refs/heads/main"});
  f.pack(pack, /*whole=*/false);
  f.discovery();
  f.refs({kA + " refs/heads/main"});
  f.pack(pack);
  auto stored = f.store(job());
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(f.writers.size(), 2u);
  EXPECT_TRUE(f.writers[0]->aborted);
  EXPECT_FALSE(f.writers[0]->finished);
  EXPECT_TRUE(f.writers[1]->finished);
  EXPECT_EQ(f.lines, "bundling " + kGitUrl + " into " + kKey + "\ntrying " + kGitUrl +
                         " again (attempt 2 of 3): fetch: the fetch answer ends before its final flush\n");
  EXPECT_EQ(f.transport.sent()[3].url, kGitUrl + "/info/refs?service=git-upload-pack");
}

TEST(StoreBundle, GivesUpAfterThreeTriesOrAtOnceOnARefusal) {
  Fixture f;
  std::string bad_trailer = testing_support::gitPack("ofs.pack");
  bad_trailer.back() = static_cast<char>(bad_trailer.back() ^ 1);
  for (int i = 0; i < kBundleAttempts; ++i) {
    f.discovery();
    f.refs({kA + " refs/heads/main"});
    f.pack(bad_trailer);
  }
  auto stored = f.store(job());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().type(), "PackError");
  EXPECT_EQ(stored.error().text(), "fetch: the pack's trailing checksum does not match");
  ASSERT_EQ(f.writers.size(), 3u);
  for (const auto& written : f.writers) {
    EXPECT_TRUE(written->aborted);
    EXPECT_FALSE(written->finished);
  }

  Fixture missing;
  missing.transport.push(reply(404, {}, "Repository not found."));
  auto refused = missing.store(job());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "discovery: unexpected status code: 404 Not Found");
  EXPECT_EQ(missing.transport.sent().size(), 1u);
  EXPECT_TRUE(missing.writers.empty());
  EXPECT_EQ(missing.lines, "");
}

}  // namespace
}  // namespace mirror
