// Reading a small answer whole, and never more of it than it may hold: an
// answer that never ends, or a gzip body that decodes to far more than was
// sent, is cut at the bound instead of being read on.
//
// Use: give a BoundedBody as the sink of any send (a Transport's, a Client's,
// or a client of a layer above that takes a ResponseSink), then read body();
// or call readBounded() for a request that needs nothing else. The bound
// counts decoded bytes and should fit what the answer must hold, with room
// to spare (a named constant beside the caller, its reason in a comment).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace net {

// Which answers' bodies a BoundedBody reads; the others are closed unread.
enum class BodyOf { AnyStatus, Success };

// Collects the body of the final answer, at most limit bytes. One byte more
// fails the exchange at once with bodyTooLongError(limit), which is what
// send() then returns; nothing more is read. Each begin() starts afresh, so
// the sink may serve the answers of several attempts or hops in turn.
class BoundedBody final : public ResponseSink {
 public:
  explicit BoundedBody(std::size_t limit, BodyOf of = BodyOf::AnyStatus) : limit_(limit), of_(of) {}

  Result<Read> begin(const Response& head) override;
  Status write(std::string_view chunk) override;

  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] std::string take() { return std::move(body_); }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  BodyOf of_;
  std::string body_;
};

// "answer body longer than N bytes" (type "BodyTooLong"; not a transport
// error, so no retry policy takes it for a broken connection).
[[nodiscard]] base::Error bodyTooLongError(std::size_t limit);
// Whether error is bodyTooLongError's, directly or as a cause.
[[nodiscard]] bool isBodyTooLong(const base::Error& error);

// Sends request and returns the final answer with its body in
// Response::body, read through a BoundedBody of limit. Errors: those of
// send(), bodyTooLongError.
Result<Response> readBounded(Transport& transport, const Request& request, std::size_t limit);
Result<Response> readBounded(Client& client, Request request, std::size_t limit);

}  // namespace net
