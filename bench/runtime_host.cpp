// A fake Lambda Runtime API for bench_runtime.py's loop measurement. It serves
// one client on one kept-alive connection for a fixed number of invocations and
// reports the wall and CPU time that took, so that the bench can show the
// host's own share. One thread, blocking system calls and a hand-written parse
// of only what the clients send: a host written in Python used more time per
// invocation than the clients it measured, and one on Go's poller (net/http or
// plain net) spent more CPU than the clients on its wake-ups.
//
//   runtime_host INVOCATIONS
//
// Prints "PORT n" once it listens on 127.0.0.1 (port 0), accepts one
// connection and answers, INVOCATIONS times:
//
//   GET  /2018-06-01/runtime/invocation/next            200, the invocation
//                                                       headers, a small payload
//   POST /2018-06-01/runtime/invocation/req-I/response  202 (the body must be "null")
//
// It then waits for the client's next GET (the last report is done), closes the
// connection and prints, from the arrival of the first GET to that one:
//
//   WALL_NS n     wall time
//   CPU_NS n      this process's CPU time (user + system)
//
// Anything else ends it with a message on standard error and exit status 1.
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback_http.h"

namespace {

// Bound on the wait for the client to connect, and on each read and write after.
constexpr int kTimeoutSeconds = 30;
constexpr std::string_view kPrefix = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kPayload = R"({"source":"bench","detail":{}})";
constexpr std::string_view kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"status\":\"OK\"}\n";

[[noreturn]] void fail(const std::string& text) {
  fmt::print(stderr, "runtime_host: {}\n", text);
  std::exit(1);
}

std::chrono::nanoseconds cpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto time = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

std::string invocation(int index, long long deadline_ms) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Lambda-Runtime-Aws-Request-Id: req-{}\r\nLambda-Runtime-Deadline-Ms: {}\r\n"
      "Lambda-Runtime-Trace-Id: Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1\r\n"
      "Lambda-Runtime-Invoked-Function-Arn: arn:aws:lambda:us-east-1:123456789012:function:f\r\n"
      "Content-Length: {}\r\n\r\n{}",
      index, deadline_ms, kPayload.size(), kPayload);
}

int acceptOne() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (listener < 0 || bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, generic, &size) != 0) {
    fail("cannot listen on 127.0.0.1");
  }
  fmt::print("PORT {}\n", ntohs(address.sin_port));
  std::fflush(stdout);
  pollfd waiting{listener, POLLIN, 0};
  if (poll(&waiting, 1, kTimeoutSeconds * 1000) != 1) fail("no client connected");
  const int fd = accept(listener, nullptr, nullptr);
  close(listener);
  if (fd < 0) fail("accept failed");
  const int one = 1;
  const timeval bound{kTimeoutSeconds, 0};
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int invocations = argc == 2 ? std::atoi(argv[1]) : 0;
  if (invocations < 1) fail("usage: runtime_host INVOCATIONS (at least 1)");
  // Answers are made before the clock starts, so that the loop measures the exchange.
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(1));
  std::vector<std::string> answers, reports;
  for (int i = 0; i < invocations; ++i) {
    answers.push_back(invocation(i, deadline.count()));
    reports.push_back(fmt::format("POST {}req-{}/response HTTP/1.1\r\n", kPrefix, i));
  }
  const std::string next = fmt::format("GET {}next HTTP/1.1\r\n", kPrefix);

  const int fd = acceptOne();
  std::string buffer, head, body;
  auto receive = [&](const std::string& line, std::string_view what) {
    if (!loopback::readMessage(fd, buffer, head, body)) fail(fmt::format("no {} request", what));
    if (!head.starts_with(line)) fail(fmt::format("expected {}, got {}", line, head.substr(0, head.find('\r'))));
  };
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds started_cpu{};
  for (int i = 0; i < invocations; ++i) {
    receive(next, "receive");
    if (i == 0) started = std::chrono::steady_clock::now(), started_cpu = cpuTime();
    if (!loopback::writeAll(fd, answers[i])) fail("cannot send an invocation");
    receive(reports[i], "report");
    if (body != "null") fail(fmt::format("report {} is {:?}, not null", i, body));
    if (!loopback::writeAll(fd, kAccepted)) fail("cannot accept a report");
  }
  receive(next, "receive");
  const auto wall = std::chrono::steady_clock::now() - started;
  const auto cpu = cpuTime() - started_cpu;
  close(fd);
  fmt::print("WALL_NS {}\nCPU_NS {}\n", std::chrono::nanoseconds(wall).count(), cpu.count());
}
