#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "mirror/repository/download.h"
#include "support/scripted_transport.h"

namespace mirror {
namespace {

using testing_support::Scripted;
using testing_support::ScriptedTransport;

constexpr std::string_view kLink = "https://codeload.github.com/a/b/zip/main?token=SHORTLIVED";
constexpr std::string_view kShownLink = "https://codeload.github.com/a/b/zip/main?token=REDACTED";

// The body before the headers reads better in the tables below.
Scripted reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return testing_support::reply(status, std::move(headers), std::move(body));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Answers 200 and delivers body in pieces of piece bytes; with breaks set it
// then loses the connection instead of finishing.
// after_piece, when set, runs after each piece the sink took; taken counts them.
class PiecewiseTransport final : public net::Transport {
 public:
  PiecewiseTransport(std::string body, std::size_t piece, bool breaks)
      : body_(std::move(body)), piece_(piece), breaks_(breaks) {}
  Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override {
    net::Response head;
    head.status = 200;
    head.url = request.url;
    if (auto read = sink->begin(head); !read) return std::unexpected(read.error());
    for (std::size_t at = 0; at < body_.size(); at += piece_) {
      if (auto wrote = sink->write(std::string_view(body_).substr(at, piece_)); !wrote)
        return std::unexpected(wrote.error());
      ++taken;
      if (after_piece) after_piece();
    }
    if (breaks_) return std::unexpected(testing_support::transportFailure("unexpected EOF"));
    return head;
  }

  std::function<void()> after_piece;
  std::size_t taken = 0;

 private:
  std::string body_;
  std::size_t piece_;
  bool breaks_;
};

std::string sampleArchive(std::size_t size) {
  std::string archive;
  for (unsigned i = 0; i < size; ++i) archive += static_cast<char>((i * 7919u) % 256);  // NULs included
  return archive;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/download-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    scratch_ = root_ / "a" / "b" / "20210315-142530.zip";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Status download(net::Client& client) { return downloadFile(kLink, scratch_.string(), client, stop_); }
  Status download() { return download(client_); }

  void writeExisting(std::string_view bytes) {
    std::filesystem::create_directories(scratch_.parent_path());
    std::ofstream(scratch_, std::ios::binary) << bytes;
  }
  // Names in the scratch directory: the scratch file and any temporary left.
  std::vector<std::string> scratchDirectory() const {
    std::vector<std::string> names;
    if (std::filesystem::exists(scratch_.parent_path()))
      for (const auto& entry : std::filesystem::directory_iterator(scratch_.parent_path()))
        names.push_back(entry.path().filename().string());
    return names;
  }

  base::StopRegistry stop_;
  std::filesystem::path root_;
  std::filesystem::path scratch_;
  ScriptedTransport transport_;
  net::Client client_{transport_};
};

TEST_F(Download, SavesTheFinalBodyByteForByte) {
  const std::string archive = sampleArchive(1'500'000);  // more than one write buffer
  const mode_t mask = currentUmask();
  struct Case {
    std::string name;
    std::vector<Scripted> script;
    std::string existing;  // "" for none
  };
  const Case cases[] = {
      {"straight", {reply(200, archive)}, ""},
      {"over a longer file", {reply(200, "short")}, std::string(100'000, 'x')},
      {"after a redirect",
       {reply(302, "", {{"Location", "https://codeload.github.com/final"}}), reply(200, archive)},
       ""},
      {"empty body", {reply(200)}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport;
    net::Client client{transport};
    for (const auto& answer : c.script) transport.push(answer);
    if (!c.existing.empty()) writeExisting(c.existing);
    const auto done = download(client);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(readFile(scratch_), c.script.back().body);
    EXPECT_EQ(scratchDirectory(), std::vector<std::string>{scratch_.filename().string()});
    EXPECT_EQ(modeOf(scratch_), 0666 & ~mask);
    EXPECT_EQ(modeOf(scratch_.parent_path()), 0777 & ~mask);
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), c.script.size());
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].url, kLink);
    EXPECT_FALSE(sent[0].headers.has("Authorization"));
    std::filesystem::remove_all(root_ / "a");
  }
}

TEST_F(Download, AssemblesTheBodyFromPieces) {
  const std::string archive = sampleArchive(2'500'000);
  for (const std::size_t piece : {archive.size(), std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
    SCOPED_TRACE(piece);
    PiecewiseTransport transport(archive, piece, false);
    net::Client client{transport};
    const auto done = download(client);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(readFile(scratch_), archive);
  }
}

// A stop during the body: the next piece is refused, so the transfer ends at
// once rather than running on into a file the stop has removed.
TEST_F(Download, AStopDuringTheBodyRefusesTheNextPiece) {
  PiecewiseTransport transport(sampleArchive(100'000), 10'000, false);
  transport.after_piece = [this] { (void)stop_.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)); };
  net::Client client{transport};
  const auto done = download(client);
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::isStopped(done.error())) << done.error().text();
  EXPECT_EQ(transport.taken, 1u);
  EXPECT_EQ(scratchDirectory(), std::vector<std::string>{});
}

TEST_F(Download, PrintsTheStartLineWithCredentialsHidden) {
  transport_.push(reply(200, "zip"));
  ::testing::internal::CaptureStdout();
  const auto done = download();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(printed, "开始下载文件： URL：" + std::string(kShownLink) + "，文件名：" + scratch_.string() + "\n");
}

TEST_F(Download, ErrorStatusWritesNothing) {
  const std::pair<int, std::string_view> cases[] = {
      {404, "404 Not Found"}, {500, "500 Internal Server Error"}, {307, "307 Temporary Redirect"}};
  for (const auto& [status, status_text] : cases) {
    SCOPED_TRACE(status);
    ScriptedTransport transport;
    net::Client client{transport};
    transport.push(reply(status, "<html>error page</html>"));
    writeExisting("previous archive");
    const auto done = download(client);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "Get \"" + std::string(kShownLink) + "\": unexpected status code: " + std::string(status_text));
    EXPECT_EQ(readFile(scratch_), "previous archive");
    EXPECT_EQ(scratchDirectory(), std::vector<std::string>{scratch_.filename().string()});
  }
}

TEST_F(Download, FailedTransferLeavesTheScratchFileAsItWas) {
  PiecewiseTransport breaking(sampleArchive(3'000'000), 16384, true);
  net::Client breaking_client{breaking};
  transport_.push(testing_support::failed(
      testing_support::transportFailure("connection refused", net::TransportErrorKind::Refused)));
  const struct {
    std::string name;
    net::Client* client;
    std::string want;
  } cases[] = {{"no answer", &client_, "Get \"" + std::string(kShownLink) + "\": connection refused"},
               {"body breaks off", &breaking_client, "unexpected EOF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeExisting("previous archive");
    const auto done = download(*c.client);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.want);
    EXPECT_EQ(readFile(scratch_), "previous archive");
    EXPECT_EQ(scratchDirectory(), std::vector<std::string>{scratch_.filename().string()});
  }
}

TEST_F(Download, FileInPlaceOfADirectorySendsNothing) {
  std::ofstream(root_ / "a") << "not a directory";
  const auto done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "mkdir " + (root_ / "a").string() + ": not a directory");
  ASSERT_NE(base::fileFault(done.error()), nullptr);
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(Download, UnparsableLinkHidesItsToken) {
  const auto done = downloadFile("https://codeload.github.com/%zz?token=SHORTLIVED", scratch_.string(), client_, stop_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), R"(parse "https://codeload.github.com/%zz?token=REDACTED": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace mirror
