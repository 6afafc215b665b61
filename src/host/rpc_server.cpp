#include "host/rpc_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/gob.h"

namespace host {
namespace {

constexpr std::string_view kService = "Function";
constexpr std::string_view kInvoke = "Function.Invoke";
constexpr std::string_view kPing = "Function.Ping";
constexpr std::size_t kReadChunk = 64 * 1024;

[[nodiscard]] base::Error serveError(std::string text) { return base::makeError("RPCError", std::move(text)); }

// The listener's errors read like Go's: "listen tcp 127.0.0.1:9001: bind: ...".
[[nodiscard]] base::Error listenError(std::string_view port, std::string_view what) {
  return serveError(fmt::format("listen tcp 127.0.0.1:{}: {}", port, what));
}

Result<std::uint16_t> resolvePort(std::string_view port) {
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected(listenError(port, "invalid port"));
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  const std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
    return std::unexpected(listenError(port, "unknown port"));
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::unique_ptr<Socket>> listenOn(std::string_view port) {
  ASSIGN_OR_RETURN(const std::uint16_t number, resolvePort(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(listenError(port, "socket: " + base::errnoText(errno)));
  auto listener = std::make_unique<Socket>(fd);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restarted function may rebind at once
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(number);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(listenError(port, "bind: " + base::errnoText(errno)));
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(listenError(port, "listen: " + base::errnoText(errno)));
  return listener;
}

// Failures of accept(2) that concern one pending connection, not the
// listener (Linux reports a connection's network errors here).
[[nodiscard]] bool retryAccept(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// One accepted connection, shared by its reading thread and the threads of
// its calls; the socket closes when the last of them lets go.
struct Connection {
  Connection(int fd, std::shared_ptr<const Handler> h) : socket(fd), handler(std::move(h)) {}

  Socket socket;
  const std::shared_ptr<const Handler> handler;
  std::mutex write_mutex;
  gob::Encoder encoder;  // guarded by write_mutex
  bool broken = false;   // guarded by write_mutex
};

[[nodiscard]] bool sendAll(int fd, std::span<const std::string_view> parts) {
  std::array<iovec, 4> vectors{};
  std::size_t count = 0;
  for (const std::string_view part : parts)
    if (!part.empty()) vectors[count++] = {const_cast<char*>(part.data()), part.size()};
  iovec* next = vectors.data();
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

// Writes one reply as a unit. The definitions are chosen under the write
// lock, so they go out before the first value that needs them in the order
// the bytes leave the socket, whichever call finished first.
void writeReply(Connection& connection, const gob::ResponseHeader& header, gob::ReplyType type,
                const std::string& result) {
  const std::string head = gob::encodeResponseHeader(header);
  const std::lock_guard lock(connection.write_mutex);
  if (connection.broken) return;
  const std::array<std::string_view, 4> parts = {connection.encoder.definitionsFor(gob::ReplyType::Header), head,
                                                 connection.encoder.definitionsFor(type), result};
  if (!sendAll(connection.socket.fd(), parts)) {
    // A reply cut short leaves the host's decoder out of step: end the
    // connection (its reader sees the shutdown) rather than write on.
    connection.broken = true;
    ::shutdown(connection.socket.fd(), SHUT_RDWR);
  }
}

// Runs work on a thread of its own, or here if no thread can be had. The
// thread shares the work rather than copying it (an invocation's payload
// travels inside), so the fallback runs the same work without a copy either.
template <class Work>
void spawn(Work work) {
  const auto shared = std::make_shared<Work>(std::move(work));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    (*shared)();
  }
}

// net/rpc's texts for a call it cannot route.
[[nodiscard]] std::string routingError(std::string_view service_method) {
  const auto dot = service_method.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("rpc: service/method request ill-formed: {}", service_method);
  if (service_method.substr(0, dot) != kService) return fmt::format("rpc: can't find service {}", service_method);
  return fmt::format("rpc: can't find method {}", service_method);
}

// Answers one call whose header and argument have been read.
void dispatch(const std::shared_ptr<Connection>& connection, const gob::Decoder& decoder,
              const gob::RequestHeader& request, gob::Value&& argument) {
  gob::ResponseHeader header{.service_method = request.service_method, .seq = request.seq, .error = {}};
  const auto failWith = [&](std::string text) {
    header.error = std::move(text);
    spawn([connection, header] { writeReply(*connection, header, gob::ReplyType::Empty, gob::encodeEmptyRecord()); });
  };
  const std::string_view method = request.service_method;
  if (method == kInvoke) {
    Result<InvocationRecord> record = decoder.invocationRecord(std::move(argument));
    if (!record) return failWith(record.error().text());
    spawn([connection, header, invocation = std::move(*record)] {
      const ResponseRecord response = runInvocation(invocation, *connection->handler);
      writeReply(*connection, header, gob::ReplyType::Response, gob::encodeResponseRecord(response));
    });
    return;
  }
  if (method == kPing) {
    if (const Status read = decoder.skip(argument); !read) return failWith(read.error().text());
    spawn([connection, header] { writeReply(*connection, header, gob::ReplyType::Ping, gob::encodePingRecord()); });
    return;
  }
  failWith(routingError(method));
}

// Reads calls off one connection until the host closes it or its stream
// breaks; a broken stream cannot be resynchronised, so it ends the
// connection. Calls still running keep the socket open to answer.
void serveConnection(const std::shared_ptr<Connection>& connection) {
  gob::Decoder decoder;
  std::optional<gob::RequestHeader> request;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const ssize_t got = ::recv(connection->socket.fd(), chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    for (;;) {
      Result<std::optional<gob::Value>> value = decoder.next();
      if (!value) return;
      if (!*value) break;
      if (!request) {
        Result<gob::RequestHeader> header = decoder.requestHeader(**value);
        if (!header) return;  // without a header there is no call to answer
        request = std::move(*header);
        continue;
      }
      dispatch(connection, decoder, *request, std::move(**value));
      request.reset();
    }
  }
}

}  // namespace

Status serveRpc(std::string_view port, const Handler& handler) {
  ASSIGN_OR_RETURN(const std::unique_ptr<Socket> listener, listenOn(port));
  if (!handler) return std::unexpected(serveError("failed to register handler function"));
  const auto shared_handler = std::make_shared<const Handler>(handler);
  for (;;) {
    const int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (retryAccept(errno)) continue;
      return std::unexpected(serveError("accept should not have returned"));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // replies are written whole
    auto connection = std::make_shared<Connection>(fd, shared_handler);
    spawn([connection] { serveConnection(connection); });
  }
}

}  // namespace host
