/*
 * Caps how much of an answer's body is kept: readBounded hands a local sink to send(), then
 * withBody moves the collected text into the response.
 */
#include "net/bounded_body.h"

#include <fmt/format.h>

namespace net {
namespace {

struct BodyTooLong {
  std::size_t limit = 0;
};

Result<Response> withBody(Result<Response> answer, BoundedBody& sink) {
  // After a failed send the partly read body is dropped with the sink.
  if (!answer) return answer;
  answer->body = sink.take();
  return answer;
}

}  // namespace

Result<ResponseSink::Read> BoundedBody::begin(const Response& head) {
  body_.clear();
  if (of_ == BodyOf::Success && (head.status < 200 || head.status > 299)) return Read::Skip;
  return Read::Body;
}

Status BoundedBody::write(std::string_view chunk) {
  // body_ never exceeds limit_, so the subtraction cannot wrap. With limit 10 and 8 bytes held, 2
  // more fit; 3 fail and none is appended.
  if (chunk.size() > limit_ - body_.size()) return std::unexpected(bodyTooLongError(limit_));
  body_.append(chunk);
  return base::ok();
}

base::Error bodyTooLongError(std::size_t limit) {
  return base::Error("BodyTooLong", fmt::format("answer body longer than {} bytes", limit), BodyTooLong{limit});
}

bool isBodyTooLong(const base::Error& error) {
  // Matches the attached detail, so rewording the message cannot break it.
  for (const base::Error* e = &error; e != nullptr; e = e->cause())
    if (e->detail<BodyTooLong>() != nullptr) return true;
  return false;
}

Result<Response> readBounded(Transport& transport, const Request& request, std::size_t limit) {
  BoundedBody sink(limit);
  return withBody(transport.send(request, &sink), sink);
}

Result<Response> readBounded(Client& client, Request request, std::size_t limit) {
  BoundedBody sink(limit);
  return withBody(client.send(std::move(request), &sink), sink);
}

}  // namespace net
