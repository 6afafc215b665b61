// The libcurl transport against a small scripted HTTP/1.1 peer on loopback:
// the streaming edges (sink skip and errors, body source errors, rewinds)
// and concurrent use of the pooled connections.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_transport.h"
#include "support/gzip.h"
#include "support/loopback.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::listenOnLoopback;

// Answers every request on a kept-alive connection with "GET /N" -> N bytes of
// 'x' (Content-Length), reading and counting any request body first.
class Peer {
 public:
  // The listener is open before the accepting thread starts, so a test can connect as soon as the
  // constructor returns.
  Peer() {
    listener_ = listenOnLoopback(port_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Peer() {
    // Set first, as the accepting loop and each connection's receive() leave when they see it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor has ended, nothing adds to connections_, so the swap below takes every
    // thread there will be.
    acceptor_.join();
    // Joined outside the lock: a connection may still be taking it to record a head.
    std::vector<std::thread> connections;
    {
      std::lock_guard guard(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Counts accepted connections, not requests; tests compare the two to see whether a connection
  // was reused.
  [[nodiscard]] int connections() const { return accepted_.load(); }
  [[nodiscard]] std::uint64_t bodyBytes() const { return body_bytes_.load(); }
  [[nodiscard]] std::string lastHead() {
    std::lock_guard guard(mutex_);
    return last_head_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The wait ends every 100 ms so that stopping_ is looked at again even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      // The destructor swaps connections_ under the same lock.
      std::lock_guard guard(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    answerAll(fd);
    ::close(fd);
  }
  // Receives into buffer; false when the peer closed or the peer is stopping.
  bool receive(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (stopping_ || ::poll(&p, 1, 100) < 0) return false;
      // No events means the 100 ms ran out: go round and check stopping_ again.
      if (p.revents == 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  void answerAll(int fd) {
    // Kept across requests, since one receive may bring a head together with its body, or with the
    // start of what follows.
    std::string buffer;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!receive(fd, buffer)) return;
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      {
        // Recorded before the answer goes out, so once send() has returned, lastHead() gives the
        // head of that request.
        std::lock_guard guard(mutex_);
        last_head_ = head;
      }
      std::uint64_t left = 0;
      // 16 is the length of "Content-Length: "; the number ends at the line break. Without the
      // header, left stays 0 and no body is awaited.
      if (const auto at = head.find("Content-Length: "); at != std::string::npos)
        left = std::stoull(head.substr(at + 16));
      for (;;) {  // count the body without keeping it
        // Takes no more than the body still lacks: with 26 bytes due and 10 in the buffer, it
        // counts 10 and waits for 16 more. Anything beyond the body stays for the next request.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        buffer.erase(0, take);
        body_bytes_ += take;
        left -= take;
        if (left == 0) break;
        if (!receive(fd, buffer)) return;
      }
      // In "GET /300000 HTTP/1.1" the first blank is at 3, so the number starts at 5, past the
      // slash, and runs to the next blank.
      const auto path_start = head.find(' ') + 2;
      // The leading "0" makes a bare "/" mean zero bytes instead of a failed conversion; "0300000"
      // is still read as decimal 300000.
      const std::size_t size = std::stoul("0" + head.substr(path_start, head.find(' ', path_start) - path_start));
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      answer.append(size, 'x');
      for (std::size_t sent = 0; sent < answer.size();) {
        // One call may take just part of a large answer, hence the loop. MSG_NOSIGNAL turns a
        // client that has gone away, as after a skipped body, into an error return instead of a
        // SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
  // Guards last_head_ and connections_; the counters and the stop flag are atomic and need no
  // lock.
  std::mutex mutex_;
  std::string last_head_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// A function that returns a value cannot use ASSERT, so a URL that does not parse is recorded as a
// failure and the request goes back without it.
net::Request get(const std::string& url) {
  net::Request r;
  auto parsed = net::Url::parse(url);
  EXPECT_TRUE(parsed);
  if (parsed) r.url = *parsed;
  return r;
}

// A test sets read and the fail flags before the send, and reads the counters after it.
class Sink final : public net::ResponseSink {
 public:
  Result<Read> begin(const net::Response& head) override {
    // Counted before the failure check, so a begin() that fails shows up as well.
    ++begins;
    status = head.status;
    if (fail_begin) return std::unexpected(base::makeError("SinkError", "cannot open"));
    return read;
  }
  Status write(std::string_view chunk) override {
    // Also counts a chunk whose write then fails.
    bytes += chunk.size();
    if (fail_write) return std::unexpected(base::makeError("PathError", "write /tmp/x: no space left on device"));
    return base::ok();
  }
  Read read = Read::Body;
  bool fail_begin = false;
  bool fail_write = false;
  int begins = 0;
  int status = 0;
  std::size_t bytes = 0;
};

TEST(NetCurlTransport, SinkDecidesAboutTheBody) {
  Peer peer;
  net::CurlTransport transport;
  {
    Sink sink;
    auto got = transport.send(get(peer.url("/300000")), &sink);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.bytes, 300000u);
    EXPECT_EQ(got->body, "");
    EXPECT_EQ(got->url.toString(), peer.url("/300000"));
  }
  {
    Sink sink;
    // Skipping is a success, not an abort: status and headers still come back, and none of the
    // 300000 body bytes reaches the sink.
    sink.read = net::ResponseSink::Read::Skip;
    auto got = transport.send(get(peer.url("/300000")), &sink);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->headers.get("Content-Length"), "300000");
    EXPECT_EQ(sink.bytes, 0u);
  }
  // An error from either callback must come back as the sink made it, with its own type, not
  // turned into a transport error.
  for (const bool at_begin : {true, false}) {
    SCOPED_TRACE(at_begin ? "begin fails" : "write fails");
    Sink sink;
    sink.fail_begin = at_begin;
    sink.fail_write = !at_begin;
    auto got = transport.send(get(peer.url("/300000")), &sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().type(), at_begin ? "SinkError" : "PathError");
  }
  // The transport is still usable after every kind of abort.
  auto again = transport.send(get(peer.url("/5")), nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->body, "xxxxx");
}

// Skipping leaves a body unread, and that connection cannot carry another
// request; an answer with no body leaves nothing unread and keeps it.
TEST(NetCurlTransport, SkippingAnAnswerWithoutBodyKeepsTheConnection) {
  struct Case {
    const char* path;
    int connections;
  } cases[] = {{"/0", 1}, {"/300000", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new peer and a new transport for each case, so the connection count starts at zero and no
    // pooled connection is left from the case before.
    Peer peer;
    net::CurlTransport transport;
    Sink sink;
    sink.read = net::ResponseSink::Read::Skip;
    auto skipped = transport.send(get(peer.url(c.path)), &sink);
    ASSERT_TRUE(skipped) << skipped.error().text();
    // The second request is what shows the difference: it either rides on the first connection or
    // makes the peer accept another.
    auto next = transport.send(get(peer.url("/5")), nullptr);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->body, "xxxxx");
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

// A large body produced on the fly, failing after `fail_after` bytes if set.
class CountingBody final : public net::BodySource {
 public:
  // A fail_after of 0 means the body never fails.
  explicit CountingBody(std::uint64_t size, std::uint64_t fail_after = 0) : size_(size), fail_after_(fail_after) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(std::span<char> buffer) override {
    // Checked at the start of a read, so the error comes with the first read at or past the mark.
    // With a 64 KiB buffer and a mark of 1 MiB, 16 reads succeed and the 17th fails.
    if (fail_after_ != 0 && offset_ >= fail_after_)
      return std::unexpected(base::makeError("PathError", "read /tmp/src: input/output error"));
    // offset_ never passes size_, so the difference cannot wrap; at the end n is 0.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
    std::fill_n(buffer.data(), n, 'b');
    offset_ += n;
    return n;
  }
  Status rewind() override {
    ++rewinds;
    // Going back to the start also puts the failure mark ahead again, so a repeated send fails at
    // the same place.
    offset_ = 0;
    return base::ok();
  }
  int rewinds = 0;

 private:
  std::uint64_t size_;
  std::uint64_t fail_after_;
  std::uint64_t offset_ = 0;
};

TEST(NetCurlTransport, StreamsRequestBodiesAndReturnsTheirErrors) {
  Peer peer;
  net::CurlTransport transport;
  // 64 MiB, made piece by piece in the caller's buffer and never held whole by the source.
  constexpr std::uint64_t kSize = 64ull << 20;
  auto request = get(peer.url("/2"));
  request.method = net::Method::Put;
  // The test keeps its own pointer so that it can read rewinds after the send.
  auto body = std::make_shared<CountingBody>(kSize);
  request.body = body;
  auto got = transport.send(request, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(peer.bodyBytes(), kSize);
  EXPECT_GE(body->rewinds, 1);  // every send starts the body from its beginning

  // Fails 1 MiB into a body announced as 64 MiB. The caller must get the source's own read error,
  // not a complaint about the broken exchange it leaves behind.
  request.body = std::make_shared<CountingBody>(kSize, 1 << 20);
  got = transport.send(request, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read /tmp/src: input/output error");
}

TEST(NetCurlTransport, SendsOnlyTheHeadersTheRequestSets) {
  Peer peer;
  net::CurlTransport transport;
  auto request = get(peer.url("/0"));
  request.method = net::Method::Post;
  request.body = net::stringBody("<CompleteMultipartUpload/>");
  // The request is sent again below with one header more, which relies on its body being readable
  // from the start a second time.
  ASSERT_TRUE(transport.send(request, nullptr));
  const std::string head = peer.lastHead();
  EXPECT_THAT(head, Not(HasSubstr("Content-Type")));  // no form type of libcurl's own
  // libcurl can add "Expect: 100-continue" by itself; Peer sends no interim answer, so a client
  // waiting for one would be held up.
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  // "<CompleteMultipartUpload/>" is 23 letters and 3 signs, 26 bytes.
  EXPECT_THAT(head, HasSubstr("Content-Length: 26"));

  request.headers.set("Content-Type", "application/xml");
  ASSERT_TRUE(transport.send(request, nullptr));
  EXPECT_THAT(peer.lastHead(), HasSubstr("Content-Type: application/xml"));
}

TEST(NetCurlTransport, RefusesLineBreaksInHeaders) {
  Peer peer;
  net::CurlTransport transport;
  // The value with a NUL is given its length of 10, since a plain literal would end at the NUL and
  // lose the case. The expected texts quote the header's name but not its value, and show line
  // breaks in a name as \r\n escapes.
  constexpr struct {
    std::string_view name, value, want;
  } kCases[] = {
      {"Authorization", "Bearer secret\r\nX-Injected: 1",
       R"(net/http: invalid header field value for "Authorization")"},
      {"Authorization", "Bearer secret\n", R"(net/http: invalid header field value for "Authorization")"},
      {"Authorization", std::string_view("Bearer s\0x", 10),
       R"(net/http: invalid header field value for "Authorization")"},
      {"X-A\r\nX-B", "1", R"(net/http: invalid header field name "X-A\r\nX-B")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto request = get(peer.url("/0"));
    request.headers.set(c.name, c.value);
    const auto got = transport.send(request, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    // The refusal is classed as a transport fault although nothing was sent.
    ASSERT_NE(net::transportFault(got.error()), nullptr);
  }
  // Every case was refused before a connection was opened.
  EXPECT_EQ(peer.connections(), 0);
}

TEST(NetCurlTransport, ThreadsShareThePooledConnections) {
  Peer peer;
  net::CurlTransport transport;
  // 8 threads with 25 requests each make 200 requests.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread asks for a length of its own, 100 to 107, so an answer handed to the wrong
        // thread is not counted.
        auto got = transport.send(get(peer.url("/" + std::to_string(100 + t))), nullptr);
        if (got && got->body.size() == static_cast<std::size_t>(100 + t)) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // At most 16 connections for the 200 requests: the bound leaves room for some extra connections
  // but not for one per request.
  EXPECT_LE(peer.connections(), 2 * kThreads);  // reused, not one per request
}

// Accepts one connection, reads the request head, sends answer as it is and
// closes the connection (with a reset when asked).
// Sends one answer (or its start) and closes, or with Hold::Open keeps the
// connection open, sending nothing more, until the client closes it.
enum class Hold { No, Open };
class OneAnswerPeer {
 public:
  OneAnswerPeer(std::string answer, bool reset, Hold hold = Hold::No) {
    listener_ = listenOnLoopback(port_, 1);
    // The thread owns a copy of the answer, as it runs on after the constructor's arguments are
    // gone.
    thread_ = std::thread([this, answer = std::move(answer), reset, hold] { serve(answer, reset, hold); });
  }
  ~OneAnswerPeer() {
    // With Hold::Open this waits until the client closes its side, or until the deadline in
    // serve() has passed.
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve(const std::string& answer, bool reset, Hold hold) {
    pollfd p{listener_, POLLIN, 0};
    // If nobody connects within 10 s the thread ends, so the destructor's join cannot hang.
    if (::poll(&p, 1, 10'000) <= 0) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char chunk[4096];
    // One deadline for both loops below: reading the head and holding the connection share the
    // same 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The request is read before answering because closing a socket with unread input can send a
    // reset, and the orderly close some cases expect would then look like Kind::Reset.
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    while (hold == Hold::Open && std::chrono::steady_clock::now() < deadline) {
      pollfd c{fd, POLLIN, 0};
      // Whatever else arrives is dropped; end of stream or an error means the client has closed.
      if (::poll(&c, 1, 100) > 0 && ::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
    }
    if (reset) {
      // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
      // end.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer is one only when its head ended and its body is whole: a cut
// anywhere is a transport failure, and a sink never sees a head that did not end.
TEST(NetCurlTransport, AnAnswerCutShortIsATransportFailure) {
  using Kind = net::TransportErrorKind;
  struct Case {
    std::string name;
    std::string answer;
    bool reset;
    std::string want;
    Kind want_kind;
    // How often the sink's begin() runs: 0 when the head was cut, 1 when just the body was. An
    // interim 100 head does not count as a head.
    int want_begins;
  };
  const std::vector<Case> cases = {
      {"closed after the status line", "HTTP/1.1 200 OK\r\n", false, "unexpected EOF", Kind::Closed, 0},
      {"closed after one header", "HTTP/1.1 200 OK\r\nETag: \"e\"\r\n", false, "unexpected EOF", Kind::Closed, 0},
      // libcurl itself reports nothing received after an interim head.
      {"closed after an interim head", "HTTP/1.1 100 Continue\r\n\r\n", false, "EOF", Kind::Closed, 0},
      {"reset after the status line", "HTTP/1.1 200 OK\r\n", true, "read: connection reset by peer", Kind::Reset, 0},
      {"chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       false, "unexpected EOF", Kind::Closed, 1},
      {"body shorter than its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
       "unexpected EOF", Kind::Closed, 1},
  };
  net::CurlTransport transport;
  for (const auto& c : cases) {
    // The same cut must give the same error whether the body is collected or streamed to a sink.
    for (const bool with_sink : {false, true}) {
      SCOPED_TRACE(c.name + (with_sink ? ", with a sink" : ""));
      OneAnswerPeer peer(c.answer, c.reset);
      Sink sink;
      const auto got = transport.send(get(peer.url()), with_sink ? &sink : nullptr);
      ASSERT_FALSE(got) << got->status;
      EXPECT_EQ(got.error().text(), c.want);
      const auto* fault = net::transportFault(got.error());
      // Must hold before the next line reads through the pointer.
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->kind, c.want_kind);
      if (with_sink) {
        EXPECT_EQ(sink.begins, c.want_begins);
      }
    }
  }
}

// A peer that stops sending inside the head or inside a chunk, and keeps
// the connection open, is given up on after the request's stall limit.
TEST(NetCurlTransport, AStalledAnswerFailsAfterTheStallLimit) {
  // Chunk sizes are hexadecimal: "400" announces 1024 bytes, of which 5 arrive.
  const struct {
    std::string_view name, answer;
  } kCases[] = {
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Type: app"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\nhello"},
  };
  net::CurlTransport transport;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The connection has to stay open; a close would give the end-of-stream error instead of the
    // stall.
    OneAnswerPeer peer(std::string(c.answer), false, Hold::Open);
    net::Request request = get(peer.url());
    request.stall_limit = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    const auto got = transport.send(request, nullptr);
    ASSERT_FALSE(got);
    // Well above the 1 s limit for slow machines, yet below the 10 s after which the peer closes
    // by itself, so the limit must be what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(got.error().text(), "net/http: nothing received or sent for 1s");
    const auto* fault = net::transportFault(got.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->kind, net::TransportErrorKind::Timeout);
  }
}

// libcurl reports both limits as if memory ran out; the errors name them.
TEST(NetCurlTransport, ErrorsNameTheLimitThatWasHit) {
  net::CurlTransport transport;
  {
    // The Location line has 204800 letters, twice the limit of 102400 bytes.
    OneAnswerPeer peer("HTTP/1.1 302 Found\r\nLocation: /" + std::string(200 * 1024, 'a') + "\r\n\r\n", false);
    const auto got = transport.send(get(peer.url()), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "net/http: a header line of the answer is over the limit of 102400 bytes");
  }
  const auto got = transport.send(get("http://127.0.0.1:1/" + std::string(8'000'000, 'a')), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "net/http: URL of 8000019 bytes is over the limit of 8000000 bytes");
  ASSERT_NE(net::transportFault(got.error()), nullptr);
}

// A request's time limit covers the whole exchange: a peer that stops in the
// head or in the body fails the request once the limit has passed, and never
// much later.
TEST(NetCurlTransport, TimeLimitEndsAnExchangeThatStalls) {
  using namespace std::chrono_literals;
  net::CurlTransport transport;
  // The first start leaves the head without its closing blank line; the second sends 3 of 10 body
  // bytes.
  for (const std::string_view start : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(start);
    OneAnswerPeer peer(std::string(start), false, Hold::Open);
    net::Request request = get(peer.url());
    request.time_limit = 300ms;
    Sink sink;
    const auto began = std::chrono::steady_clock::now();
    const auto got = transport.send(request, &sink);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "net/http: request time limit of 300 ms exceeded");
    const auto* fault = net::transportFault(got.error());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->kind, net::TransportErrorKind::Timeout);
    // The lower bound shows that the limit was waited for, with 50 ms of slack; the upper one lies
    // below the peer's own 10 s deadline.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

using testing_support::gzipped;

// Content-Length counts the bytes as sent, that is the coded body and not the decoded text.
std::string answerWithBody(std::string_view coding, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(NetCurlTransport, DecodesGzipAloneAndRefusesABrokenStream) {
  const std::string text(100'000, 'g');
  const std::string coded = gzipped(text);
  struct Case {
    std::string name;
    std::string answer;
    std::string want_body;   // when the answer is one
    std::string want_error;  // else
  };
  // Just a lone "gzip" is decoded, whatever its letter case and the blanks around it. "gzip, gzip"
  // and "deflate" hand over the bytes as they came, though here those bytes are valid gzip.
  // Members that follow each other are decoded into one body.
  const std::vector<Case> cases = {
      {"gzip", answerWithBody("gzip", coded), text, ""},
      {"letter case and blanks", answerWithBody(" GZip ", coded), text, ""},
      {"two members", answerWithBody("gzip", coded + gzipped("tail")), text + "tail", ""},
      {"gzip twice, kept", answerWithBody("gzip, gzip", coded), coded, ""},
      {"deflate, kept", answerWithBody("deflate", coded), coded, ""},
      {"stream cut inside a member", answerWithBody("gzip", coded.substr(0, coded.size() / 2)), "", "unexpected EOF"},
      {"not gzip", answerWithBody("gzip", "plain text"), "", "gzip: invalid header"},
  };
  net::CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswerPeer peer(c.answer, false);
    const auto got = transport.send(get(peer.url()), nullptr);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      // A broken gzip stream counts as a transport fault, like a connection that was cut.
      EXPECT_NE(net::transportFault(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, c.want_body);
    // The header is gone once the body was decoded and stays when it was not, so a caller can tell
    // which it holds. The condition recognises decoded rows by their expected body, so a new
    // decoded row with another text has to be added to it.
    EXPECT_EQ(got->headers.has("Content-Encoding"), c.want_body != text && c.want_body != text + "tail");
  }
}

}  // namespace
