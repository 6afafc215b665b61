// Reading a small answer whole through the real transport: an answer that
// never ends, plain or as endless gzip, is read no further than the bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/bounded_body.h"
#include "net/curl_transport.h"
#include "support/gzip.h"
#include "support/loopback.h"

namespace {

constexpr std::uint64_t kGiveUpAfter = 256ull * 1024 * 1024;

// Answers one request with a head and then the same body piece again and
// again until the client goes away (or kGiveUpAfter bytes went out).
class EndlessPeer {
 public:
  EndlessPeer(std::string head, std::string piece) {
    listener_ = testing_support::listenOnLoopback(port_, 1);
    thread_ = std::thread([this, head = std::move(head), piece = std::move(piece)] { serve(head, piece); });
  }
  ~EndlessPeer() { (void)finish(); }
  // Waits for the client to go away; the body bytes sent until then.
  std::uint64_t finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return sent_;
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve(const std::string& head, const std::string& piece) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char chunk[4096];
    for (std::string request; request.find("\r\n\r\n") == std::string::npos;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (sent_ < kGiveUpAfter) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::uint64_t sent_ = 0;  // the peer's thread's until finish() joins it
  std::thread thread_;
};

TEST(NetBoundedBody, StopsReadingAnEndlessAnswerAtTheBound) {
  constexpr std::size_t kLimit = 4096;
  const struct {
    std::string_view name;
    std::string head;
    std::string piece;
  } kCases[] = {
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(64 * 1024, 'a')},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(0x10000, 'a') + "\r\n"},
      // Each 16 MiB member is some 16 KiB on the wire: endless, and a bomb.
      {"gzip members", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n",
       testing_support::gzipped(std::string(16 * 1024 * 1024, '\0'))},
  };
  net::CurlTransport transport;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EndlessPeer peer(c.head, c.piece);
    net::Request request;
    request.url = *net::Url::parse(peer.url());
    const auto got = net::readBounded(transport, request, kLimit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "answer body longer than 4096 bytes");
    EXPECT_TRUE(net::isBodyTooLong(got.error()));
    EXPECT_EQ(net::transportFault(got.error()), nullptr);  // no retry takes it for a broken connection
    // What the socket buffers took before the client closed, and no more.
    EXPECT_LT(peer.finish(), kGiveUpAfter / 8);
  }
}

}  // namespace
