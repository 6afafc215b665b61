// The host check of bench_runtime.py: the same exchanges as minimal_runtime
// (GET "next", POST "null" to the request id's "/response", again) written on
// one blocking socket with no HTTP library, so that its time per invocation is
// close to what the fake host and the loopback device alone cost. The request
// id and the answer's length are taken from the headers; nothing else is
// checked. Exits when the host closes the connection.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "loopback_http.h"

int main() {
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (api == nullptr) return 1;
  const std::string address = api;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 1;
  const std::string host = address.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found) != 0) return 1;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) return 1;
  freeaddrinfo(found);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string base = "/2018-06-01/runtime/invocation/";
  const std::string next = "GET " + base + "next HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  std::string buffer, head, body, report;
  for (;;) {
    if (!loopback::writeAll(fd, next) || !loopback::readMessage(fd, buffer, head, body)) break;
    const std::string_view id = loopback::header(head, "Lambda-Runtime-Aws-Request-Id");
    if (id.empty()) break;
    report = "POST " + base;
    report.append(id);
    report += "/response HTTP/1.1\r\nHost: " + address +
              "\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnull";
    if (!loopback::writeAll(fd, report) || !loopback::readMessage(fd, buffer, head, body)) break;
  }
  close(fd);
  return 0;
}
