#include "git/upload_pack.h"

#include <gtest/gtest.h>

#include <string>

#include "support/git_packs.h"

#include "git/git_error.h"
#include "support/scripted_transport.h"

namespace {

using testing_support::reply;

const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');

std::string pkt(std::string_view payload) { return git::pktLine(payload); }

const std::string kAdvertisement = pkt("version 2\n") + pkt("agent=git/2.39.5\n") + pkt("ls-refs=unborn\n") +
                                   pkt("fetch=shallow wait-for-done\n") + pkt("object-format=sha1\n") + "0000";

// A fetch answer carrying pack in side band 1, cut into packets of the given
// sizes in turn, with a progress packet after the first and a keep-alive
// after the second.
std::string fetchAnswer(std::string_view pack, std::initializer_list<std::size_t> sizes = {1, 300, 7}) {
  std::string answer = pkt("packfile\n");
  std::size_t turn = 0;
  for (std::size_t at = 0; at < pack.size(); ++turn) {
    const std::size_t size = std::data(sizes)[turn % sizes.size()];
    answer += pkt("\x01" + std::string(pack.substr(at, size)));
    if (turn == 0)
      answer +=
          pkt("\x02"
              "Counting objects\n");
    if (turn == 1) answer += pkt("\x01");  // a keep-alive packet, no pack bytes
    at += size;
  }
  return answer + "0000";
}

TEST(Advertisement, TakesVersion2WithOrWithoutPreamble) {
  const std::string preamble = pkt("# service=git-upload-pack\n") + "0000";
  for (const std::string& body : {kAdvertisement, preamble + kAdvertisement}) {
    auto parsed = git::parseAdvertisement(body);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->format, git::ObjectFormat::Sha1);
    EXPECT_TRUE(parsed->format_advertised);
    EXPECT_TRUE(parsed->has("ls-refs"));
    EXPECT_TRUE(parsed->has("fetch"));
    EXPECT_FALSE(parsed->has("object-info"));
  }
  auto sha256 = git::parseAdvertisement(pkt("version 2\n") + pkt("ls-refs\n") + pkt("fetch\n") +
                                        pkt("object-format=sha256\n") + "0000");
  ASSERT_TRUE(sha256);
  EXPECT_EQ(sha256->format, git::ObjectFormat::Sha256);
}

TEST(Advertisement, RefusesOtherAnswers) {
  const struct {
    const char* what;
    std::string body;
    const char* fragment;
  } cases[] = {
      {"protocol v0", pkt("# service=git-upload-pack\n") + "0000" + pkt(kA + " HEAD\0multi_ack\n") + "0000",
       "does not speak git protocol version 2"},
      {"empty", "", "does not speak git protocol version 2"},
      {"no flush", pkt("version 2\n") + pkt("ls-refs\n") + pkt("fetch\n"), "not ended by one flush"},
      {"cut packet", kAdvertisement.substr(0, 20), "malformed discovery answer"},
      {"no fetch", pkt("version 2\n") + pkt("ls-refs\n") + "0000", "no ls-refs or fetch"},
      {"unknown format", pkt("version 2\n") + pkt("ls-refs\n") + pkt("fetch\n") + pkt("object-format=md5\n") + "0000",
       "unsupported object format"},
      {"ERR", pkt("ERR access denied\n"), "ERR: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = git::parseAdvertisement(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text().find(c.fragment), std::string::npos) << parsed.error().text();
  }
}

TEST(ParseRefs, KeepsBranchesAndTagsInNameOrder) {
  const std::string body = pkt(kA + " HEAD symref-target:refs/heads/main\n") +
                           pkt(kB + " refs/tags/v1 peeled:" + kA + "\n") + pkt(kA + " refs/heads/main\n") +
                           pkt(kC + " refs/pull/1/head\n") + pkt(kC + " refs/heads/feature/x\n") + "0000";
  auto parsed = git::parseRefs(body, git::ObjectFormat::Sha1);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->refs,
            (std::vector<git::Ref>{{kC, "refs/heads/feature/x"}, {kA, "refs/heads/main"}, {kB, "refs/tags/v1"}}));
  EXPECT_EQ(parsed->head, kA);

  auto empty = git::parseRefs(pkt("unborn HEAD symref-target:refs/heads/main\n") + "0000", git::ObjectFormat::Sha1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->refs.empty());
  EXPECT_FALSE(empty->head);
}

TEST(ParseRefs, RefusesMalformedAnswers) {
  const struct {
    const char* what;
    std::string body;
    const char* fragment;
  } cases[] = {
      {"short object name", pkt("abc refs/heads/main\n") + "0000", "malformed object name"},
      {"SHA-256 name in a SHA-1 list", pkt(std::string(64, 'a') + " refs/heads/main\n") + "0000",
       "malformed object name"},
      {"unsafe name", pkt(kA + " refs/heads/a..b\n") + "0000", "refused ref name"},
      {"twice", pkt(kA + " refs/heads/x\n") + pkt(kB + " refs/heads/x\n") + "0000", "listed twice"},
      {"no flush", pkt(kA + " refs/heads/x\n"), "ends before its flush"},
      {"empty", "", "ends before its flush"},
      {"ERR", pkt("ERR upload-pack: bad\n"), "ERR: upload-pack: bad"},
      {"after flush", pkt(kA + " refs/heads/x\n") + "0000" + pkt("x"), "bytes after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = git::parseRefs(c.body, git::ObjectFormat::Sha1);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text().find(c.fragment), std::string::npos) << parsed.error().text();
  }
}

TEST(Requests, AreTheCommandsAsSent) {
  auto advertisement = git::parseAdvertisement(kAdvertisement);
  ASSERT_TRUE(advertisement);
  EXPECT_EQ(git::lsRefsRequest(*advertisement),
            "0014command=ls-refs\n"
            "0017object-format=sha1\n"
            "0001"
            "000csymrefs\n"
            "0009peel\n"
            "0014ref-prefix HEAD\n"
            "001bref-prefix refs/heads/\n"
            "001aref-prefix refs/tags/\n"
            "0000");
  EXPECT_EQ(git::fetchRequest(*advertisement, {.wants = {kA, kB}, .haves = {}}),
            "0012command=fetch\n"
            "0017object-format=sha1\n"
            "0001"
            "0010no-progress\n"
            "000eofs-delta\n"
            "0032want " +
                kA +
                "\n"
                "0032want " +
                kB +
                "\n"
                "0009done\n"
                "0000");
  EXPECT_EQ(git::fetchRequest(*advertisement, {.wants = {kA}, .haves = {kC}, .thin_pack = true}),
            "0012command=fetch\n"
            "0017object-format=sha1\n"
            "0001"
            "000ethin-pack\n"
            "0010no-progress\n"
            "000eofs-delta\n"
            "0032want " +
                kA +
                "\n"
                "0032have " +
                kC +
                "\n"
                "0009done\n"
                "0000");
}

// The pack bytes a sink received from an answer fed in pieces, or the error.
Result<std::string> received(std::string_view answer, std::size_t piece,
                             git::ObjectFormat format = git::ObjectFormat::Sha1) {
  std::string pack;
  git::FetchAnswer reader(format, [&](std::string_view bytes) -> Status {
    pack.append(bytes);
    return {};
  });
  for (std::size_t at = 0; at < answer.size(); at += piece)
    if (auto fed = reader.feed(answer.substr(at, piece)); !fed) return std::unexpected(fed.error());
  auto finished = reader.finish();
  if (!finished) return std::unexpected(finished.error());
  return pack;
}

TEST(FetchAnswer, HandsOnThePackExactlyHoweverItIsSplit) {
  const std::string pack = testing_support::gitPack("ofs.pack");
  const std::string skipped = pkt("acknowledgments\n") + pkt("NAK\n") + "0001";
  for (const std::string& answer : {fetchAnswer(pack), fetchAnswer(pack, {pack.size()}), skipped + fetchAnswer(pack),
                                    fetchAnswer(pack, {pack.size() - 1, 1})})
    for (const std::size_t piece : {answer.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      auto got = received(answer, piece);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, pack);
    }
  auto sha256 = received(fetchAnswer(testing_support::gitPack("sha256.pack")), 5, git::ObjectFormat::Sha256);
  ASSERT_TRUE(sha256) << sha256.error().text();
}

TEST(FetchAnswer, FailsOnEveryBrokenAnswer) {
  const std::string pack = testing_support::gitPack("ofs.pack");
  const std::string whole = fetchAnswer(pack);
  std::string flipped = pack;
  flipped[pack.size() / 2] = static_cast<char>(flipped[pack.size() / 2] ^ 0x01);
  std::string bad_trailer = pack;
  bad_trailer.back() = static_cast<char>(bad_trailer.back() ^ 0x01);
  const struct {
    const char* what;
    std::string answer;
    const char* type;
    const char* fragment;
  } cases[] = {
      {"empty 200", "", "GitProtocolError", "the fetch answer is empty"},
      {"no final flush", whole.substr(0, whole.size() - 4), "GitProtocolError", "ends before its final flush"},
      {"cut in a packet", whole.substr(0, whole.size() - 9), "GitProtocolError", "ends before its final flush"},
      {"pack cut", fetchAnswer(pack.substr(0, pack.size() - 100)), "PackError", "the pack ends inside"},
      {"flipped byte", fetchAnswer(flipped), "PackError", ""},
      {"wrong trailer", fetchAnswer(bad_trailer), "PackError", "trailing checksum does not match"},
      {"ERR", pkt("ERR upload-pack: not our ref " + kA + "\n"), "GitRemoteError", "ERR: upload-pack: not our ref"},
      {"band 3",
       pkt("packfile\n") +
           pkt("\x03"
               "fatal: out of memory\n") +
           "0000",
       "GitRemoteError", "the server reported: fatal: out of memory"},
      {"bytes after", whole + pkt("x"), "GitProtocolError", "bytes after the end"},
      {"unknown band", pkt("packfile\n") + pkt("\x05x") + "0000", "GitProtocolError", "unexpected packet"},
      {"no packfile", pkt("acknowledgments\n") + pkt("NAK\n") + "0000", "GitProtocolError", "unexpected packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = received(c.answer, 7);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().type(), c.type) << got.error().text();
    EXPECT_NE(got.error().text().find(c.fragment), std::string::npos) << got.error().text();
  }
}

TEST(UploadPackClient, SpeaksVersion2WithBasicAuthOnEveryRequest) {
  testing_support::ScriptedTransport transport;
  net::Client client(transport);
  git::UploadPackClient remote(client, {"https://github.com/octo/hello.git", "tok"});
  const std::string pack = testing_support::gitPack("ofs.pack");
  transport.push(reply(200, {{"Content-Type", "application/x-git-upload-pack-advertisement"}}, kAdvertisement));
  transport.push(
      reply(200, {}, pkt(kA + " HEAD symref-target:refs/heads/main\n") + pkt(kA + " refs/heads/main\n") + "0000"));
  transport.push(reply(200, {}, fetchAnswer(pack)));

  auto advertisement = remote.discover();
  ASSERT_TRUE(advertisement) << advertisement.error().text();
  auto refs = remote.listRefs(*advertisement);
  ASSERT_TRUE(refs) << refs.error().text();
  std::string got;
  auto summary = remote.fetch(*advertisement, {.wants = {kA}, .haves = {}}, [&](std::string_view bytes) -> Status {
    got.append(bytes);
    return {};
  });
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(got, pack);
  EXPECT_EQ(summary->objects, 17u);
  EXPECT_EQ(summary->bytes, pack.size());

  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://github.com/octo/hello.git/info/refs?service=git-upload-pack");
  for (const auto& request : sent) {
    EXPECT_EQ(request.headers.get("Git-Protocol"), "version=2");
    EXPECT_EQ(request.headers.get("Authorization"), "Basic eC1hY2Nlc3MtdG9rZW46dG9r");  // x-access-token:tok
  }
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].url, "https://github.com/octo/hello.git/git-upload-pack");
    EXPECT_EQ(sent[i].headers.get("Content-Type"), "application/x-git-upload-pack-request");
    EXPECT_EQ(sent[i].headers.get("Accept"), "application/x-git-upload-pack-result");
  }
  EXPECT_TRUE(sent[1].body.starts_with("0014command=ls-refs\n"));
  EXPECT_TRUE(sent[2].body.starts_with("0012command=fetch\n"));
}

TEST(UploadPackClient, RefusesWhatIsNotASmartV2Answer) {
  testing_support::ScriptedTransport transport;
  net::Client client(transport);
  git::UploadPackClient remote(client, {"https://github.com/octo/hello.git", ""});
  transport.push(reply(404, {}, "Repository not found."));
  auto missing = remote.discover();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("404"), std::string::npos) << missing.error().text();
  EXPECT_FALSE(git::isRetryable(missing.error()));
  EXPECT_FALSE(transport.sent()[0].headers.has("Authorization"));

  transport.push(reply(200, {{"Content-Type", "text/plain"}}, "abc refs/heads/main\n"));
  auto dumb = remote.discover();
  ASSERT_FALSE(dumb);
  EXPECT_NE(dumb.error().text().find("not a smart HTTP git server"), std::string::npos);

  transport.push(reply(200, {}, ""));
  auto refused = remote.listRefs(git::Advertisement{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("refused the ls-refs request"), std::string::npos);
  EXPECT_TRUE(git::isRetryable(refused.error()));

  transport.push(reply(503, {}, ""));
  auto busy =
      remote.fetch(git::Advertisement{}, {.wants = {kA}, .haves = {}}, [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(git::isRetryable(busy.error()));
}

}  // namespace
