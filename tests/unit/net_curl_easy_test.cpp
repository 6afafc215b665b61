// The head reader: the lines libcurl's header callback hands over, read into
// the final head, and the verdict on a transfer that ended inside a head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/curl_easy.h"
#include "net/http.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The lines are handed over one by one with their CRLF. Status and fields are compared for cut
// heads too, since head() shows what was read so far and only finish() tells whether it is
// complete.
struct HeadCase {
  std::string name;
  std::vector<std::string> lines;
  int want_status;
  Fields want_fields;
  std::string want_finish;  // "" when the head is complete
};

// A blank line ends a head, but after a 1xx status the next status line starts afresh: 100 with X,
// then 201 with C, leaves only C. Lines after the final head are trailers and change nothing. A
// folded line is joined with one blank, or none where either side is empty, so A: followed by two
// gives just two.
TEST(NetHeadReader, ReadsTheFinalHeadAndRefusesOneThatNeverEnded) {
  const std::vector<HeadCase> cases = {
      {"complete", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B:  two  \r\n", "\r\n"}, 200, {{"A", "1"}, {"B", "two"}}, ""},
      {"interim heads dropped",
       {"HTTP/1.1 100 Continue\r\n", "X: interim\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "C: 3\r\n", "\r\n"},
       201,
       {{"C", "3"}},
       ""},
      {"folded line joined", {"HTTP/1.1 200 OK\r\n", "A: one\r\n", "\t two\r\n", "\r\n"}, 200, {{"A", "one two"}}, ""},
      {"folded line after an empty value",
       {"HTTP/1.1 200 OK\r\n", "A:\r\n", "   two\r\n", "\r\n"},
       200,
       {{"A", "two"}},
       ""},
      {"blank folded lines add no blank",
       {"HTTP/1.1 200 OK\r\n", "A: one\r\n", "  \r\n", "\t\r\n", "B: b\r\n", "\r\n"},
       200,
       {{"A", "one"}, {"B", "b"}},
       ""},
      {"trailers ignored", {"HTTP/2 200\r\n", "\r\n", "T: trailer\r\n", "\r\n"}, 200, {}, ""},
      {"cut after the status line", {"HTTP/1.1 200 OK\r\n"}, 200, {}, "unexpected EOF"},
      {"cut after a header line",
       {"HTTP/1.1 200 OK\r\n", "ETag: \"x\"\r\n"},
       200,
       {{"ETag", "\"x\""}},
       "unexpected EOF"},
      {"cut after an interim head", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, {}, "unexpected EOF"},
      {"no status line", {}, 0, {}, "malformed HTTP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader gathers state from line to line, so each case needs a new one.
    net::HeadReader reader;
    for (const auto& line : c.lines) reader.take(line);
    EXPECT_EQ(reader.head().status, c.want_status);
    EXPECT_EQ(reader.head().fields, c.want_fields);
    const Status finished = reader.finish();
    if (c.want_finish.empty()) {
      EXPECT_TRUE(finished);
      continue;
    }
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), c.want_finish);
    // A cut head and a missing one both count as transport faults of the read step.
    const auto* fault = net::transportFault(finished.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->op, net::TransportOp::Read);
  }
}

}  // namespace
