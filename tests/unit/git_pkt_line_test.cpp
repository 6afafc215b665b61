#include "git/pkt_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The packets of a stream fed in pieces of piece bytes, as text: "D:payload", "F", "L" (delim), "E" (end).
std::vector<std::string> packetsOf(std::string_view stream, std::size_t piece, bool* mid = nullptr) {
  git::PktReader reader;
  std::vector<std::string> packets;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto fed = reader.feed(stream.substr(at, piece), [&](const git::Pkt& pkt) -> Status {
      switch (pkt.kind) {
        case git::PktKind::Data: packets.push_back("D:" + std::string(pkt.payload)); break;
        case git::PktKind::Flush: packets.push_back("F"); break;
        case git::PktKind::Delim: packets.push_back("L"); break;
        case git::PktKind::ResponseEnd: packets.push_back("E"); break;
      }
      return {};
    });
    EXPECT_TRUE(fed) << fed.error().text();
  }
  if (mid != nullptr) *mid = reader.midPacket();
  return packets;
}

TEST(PktLine, WritesLengthIncludingItself) {
  EXPECT_EQ(git::pktLine("command=ls-refs\n"), "0014command=ls-refs\n");
  EXPECT_EQ(git::pktLine(""), "0004");
  EXPECT_EQ(git::pktLine(std::string(65516, 'x')).substr(0, 4), "fff0");
}

TEST(PktReader, SplitsAnyPiecingTheSameWay) {
  const std::string big(65516, 'y');
  const std::string stream =
      "000eversion 2\n"
      "0000"
      "0001"
      "0002"
      "0004"
      "fff0" +
      big +
      "0008ab\n\x01"
      "0000";
  const std::vector<std::string> want = {"D:version 2\n", "F", "L", "E", "D:", "D:" + big, "D:ab\n\x01", "F"};
  for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    bool mid = true;
    EXPECT_EQ(packetsOf(stream, piece, &mid), want);
    EXPECT_FALSE(mid);
  }
  bool mid = false;
  EXPECT_EQ(packetsOf("000aab", 1, &mid), std::vector<std::string>{});
  EXPECT_TRUE(mid);
}

TEST(PktReader, RefusesBadLengths) {
  for (const std::string_view bad : {"0003", "zzzz", "fff1", "ffff", "00 8abcd"}) {
    SCOPED_TRACE(bad);
    git::PktReader reader;
    auto fed = reader.feed(bad, [](const git::Pkt&) -> Status { return {}; });
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().type(), "GitProtocolError");
    EXPECT_NE(fed.error().text().find("bad pkt-line length"), std::string::npos);
  }
}

}  // namespace
