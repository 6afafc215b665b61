// A small command-line client over net::defaultClient(), for e2e tests and
// benchmarks of the HTTP layer:
//
//   http_driver [--ca-bundle FILE] [--method M] [--header "Name: value"]...
//               [--body-file F] [--out FILE] [--show NAME]... [--print-body]
//               [--threads N] [--stats] [--handshake-limit MS] URL...
//
// --handshake-limit sends the URLs after it through a transport of its own,
// with that TLS handshake limit (and the roots of the --ca-bundle after it).
// For each URL it prints "status: 200 OK", "protocol: HTTP/2", "url: ...",
// "show: Name: value" for each --show header, "body-bytes: N", and the body
// after "body:" with --print-body; a failure prints "error: TEXT",
// "error-type: T" and, for a transport fault in the cause chain,
// "fault: KIND op=OP temporary=0|1". --threads N sends the URLs between two options N at a
// time, each answer's lines printed together. --stats ends with "root-parses: N" and "peak-rss-kb: N"
// (the process's own resident high-water mark). Options apply to
// the URLs that follow them. Exit status 1 when any request failed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_transport.h"
#include "net/http.h"
#include "net/trust_store.h"

namespace {

class FileSink final : public net::ResponseSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t written() const { return written_; }
  Result<Read> begin(const net::Response&) override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(base::fileError("open", path_, errno));
    return Read::Body;
  }
  Status write(std::string_view chunk) override {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::fileError("write", path_, errno));
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    return base::ok();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

const char* kindName(net::TransportErrorKind kind) {
  using K = net::TransportErrorKind;
  switch (kind) {
    case K::Resolve: return "Resolve";
    case K::Refused: return "Refused";
    case K::Connect: return "Connect";
    case K::Timeout: return "Timeout";
    case K::Tls: return "Tls";
    case K::Reset: return "Reset";
    case K::BrokenPipe: return "BrokenPipe";
    case K::Closed: return "Closed";
    case K::Protocol: return "Protocol";
    case K::Aborted: return "Aborted";
    case K::Other: return "Other";
  }
  return "?";
}

const char* opName(net::TransportOp op) {
  using O = net::TransportOp;
  switch (op) {
    case O::Dial: return "Dial";
    case O::Handshake: return "Handshake";
    case O::Write: return "Write";
    case O::Read: return "Read";
    case O::Other: return "Other";
  }
  return "?";
}

void printError(std::ostream& out, const base::Error& error) {
  out << "error: " << error.text() << "\nerror-type: " << error.type() << "\n";
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* fault = net::transportFault(*e)) {
      out << "fault: " << kindName(fault->kind) << " op=" << opName(fault->op)
          << " temporary=" << (fault->temporary ? 1 : 0) << "\n";
      break;
    }
  }
}

// The process's resident high-water mark (VmHWM), which, unlike rusage, is
// not inherited from the program that forked us.
long peakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

int usage() {
  std::cerr << "usage: http_driver [--ca-bundle FILE] [--method M] [--header H]... [--body-file F] [--out FILE]"
               " [--show NAME]... [--print-body] [--threads N] [--stats] [--handshake-limit MS] URL...\n";
  return 2;
}

struct Options {
  net::Client* client = &net::defaultClient();
  net::Method method = net::Method::Get;
  std::string body_file;
  std::string out;
  std::vector<std::string> headers;
  std::vector<std::string> show;
  bool print_body = false;
};

// Sends one request; false when it failed.
bool fetch(const Options& o, const std::string& text, std::ostream& out) {
  auto url = net::Url::parse(text);
  if (!url) {
    printError(out, url.error());
    return false;
  }
  net::Request request;
  request.method = o.method;
  request.url = *url;
  for (const auto& line : o.headers) {
    const auto colon = line.find(':');
    std::string_view field(line);
    auto val = colon == std::string::npos ? std::string_view() : field.substr(colon + 1);
    while (!val.empty() && val.front() == ' ') val.remove_prefix(1);
    request.headers.add(field.substr(0, colon), val);
  }
  if (!o.body_file.empty()) {
    const int fd = ::open(o.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      printError(out, base::fileError("open", o.body_file, errno));
      return false;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    request.body = net::fileWindowBody(fd, o.body_file, 0, static_cast<std::uint64_t>(size));  // open until exit
  }
  std::optional<FileSink> sink;
  if (!o.out.empty()) sink.emplace(o.out);
  net::ResponseSink* target = sink ? &*sink : nullptr;
  auto answer = o.client->send(std::move(request), target);
  if (!answer) {
    printError(out, answer.error());
    return false;
  }
  out << "status: " << answer->statusText() << "\nprotocol: " << answer->protocol << "\nurl: " << answer->url.toString()
      << "\n";
  for (const auto& name : o.show)
    for (const auto& v : answer->headers.values(name)) out << "show: " << name << ": " << v << "\n";
  out << "body-bytes: " << (sink ? sink->written() : answer->body.size()) << "\n";
  if (o.print_body) out << "body:\n" << answer->body << "\n";
  return true;
}

// Sends every URL of a batch, `threads` at a time; each answer's lines are
// printed together, in the order the answers come.
bool fetchAll(const Options& o, const std::vector<std::string>& urls, int threads) {
  std::mutex print;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> all_ok{true};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < urls.size();) {
      std::ostringstream out;
      if (!fetch(o, urls[i], out)) all_ok = false;
      std::lock_guard guard(print);
      std::cout << out.str() << std::flush;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool stats = false;
  int threads = 1;
  bool any_url = false;
  int status = 0;
  std::unique_ptr<net::CurlTransport> own_transport;  // set by --handshake-limit
  std::unique_ptr<net::Client> own_client;
  // Options apply to the URLs after them, so one run can switch roots between requests.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--ca-bundle") {
      std::ifstream in(value(), std::ios::binary);
      std::stringstream pem;
      pem << in.rdbuf();
      if (own_transport) {
        auto roots = net::rootsFromPem(pem.str());
        if (!roots) {
          printError(std::cout, roots.error());
          return 1;
        }
        own_transport->useRoots(*std::move(roots));
      } else if (auto loaded = net::useCaBundle(pem.str()); !loaded) {
        printError(std::cout, loaded.error());
        return 1;
      }
    } else if (arg == "--handshake-limit") {
      net::TimeLimits limits;
      limits.handshake = std::chrono::milliseconds(std::atol(value().c_str()));
      own_transport = std::make_unique<net::CurlTransport>(nullptr, limits);
      own_client = std::make_unique<net::Client>(*own_transport);
      o.client = own_client.get();
    } else if (arg == "--method") {
      const auto method = net::methodNamed(value());
      if (!method) return usage();
      o.method = *method;
    } else if (arg == "--header") {
      o.headers.push_back(value());
    } else if (arg == "--body-file") {
      o.body_file = value();
    } else if (arg == "--out") {
      o.out = value();
    } else if (arg == "--show") {
      o.show.push_back(value());
    } else if (arg == "--print-body") {
      o.print_body = true;
    } else if (arg == "--stats") {
      stats = true;
    } else if (arg == "--threads") {
      threads = std::max(1, std::atoi(value().c_str()));
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      // The URLs up to the next option form one batch.
      std::vector<std::string> batch{arg};
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) batch.emplace_back(argv[++i]);
      any_url = true;
      if (!fetchAll(o, batch, threads)) status = 1;
    }
  }
  if (!any_url) return usage();
  if (stats) std::cout << "root-parses: " << net::rootParsesForTest() << "\npeak-rss-kb: " << peakRssKb() << "\n";
  std::cout.flush();
  return status;
}
