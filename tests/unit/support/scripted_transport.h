// A fake net::Transport for unit tests: replays scripted answers in order and
// records every request as it was sent (headers and body bytes included).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace testing_support {

struct Sent {
  std::string method;
  std::string url;
  net::Headers headers;
  std::string body;
  std::chrono::milliseconds time_limit{0};
};

// One scripted outcome: an answer, or a transport failure.
struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<base::Error> failure;  // when set, send() fails with it
  // The body is written this many times in a row (an answer that goes on and
  // on), until the sink refuses a piece.
  std::size_t repeat = 1;
  std::optional<base::Error> cut;  // when set, send() fails with it once the sink has taken the body
};

// An answer with the given status, headers and body.
[[nodiscard]] inline Scripted reply(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string body = {}) {
  Scripted answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

// A transport failure in place of an answer.
[[nodiscard]] inline Scripted failed(base::Error error) {
  Scripted answer;
  // The status, headers and body keep their defaults and are not used, since send() checks failure
  // first.
  answer.failure = std::move(error);
  return answer;
}

// By default a connection reset that is not marked temporary.
[[nodiscard]] inline base::Error transportFailure(std::string text,
                                                  net::TransportErrorKind kind = net::TransportErrorKind::Reset,
                                                  bool temporary = false) {
  return net::transportError({kind, temporary}, std::move(text));
}

// An answer whose body breaks off after `body` with the error.
[[nodiscard]] inline Scripted cutAfter(std::string body, base::Error error) {
  Scripted answer;
  answer.body = std::move(body);
  answer.cut = std::move(error);
  return answer;
}

class ScriptedTransport final : public net::Transport {
 public:
  void push(Scripted answer) {
    std::lock_guard guard(mutex_);
    script_.push_back(std::move(answer));
  }
  [[nodiscard]] std::vector<Sent> sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
  }
  // Body bytes the sinks have taken, over all answers.
  [[nodiscard]] std::uint64_t delivered() const {
    std::lock_guard guard(mutex_);
    return delivered_;
  }

  Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override {
    Sent record{
        std::string(net::methodName(request.method)), request.url.toString(), request.headers, {}, request.time_limit};
    if (request.body) {
      if (auto r = request.body->rewind(); !r) return std::unexpected(r.error());
      char buffer[65536];
      for (;;) {
        auto n = request.body->read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        record.body.append(buffer, *n);
      }
    }
    Scripted answer;
    {
      std::lock_guard guard(mutex_);
      sent_.push_back(record);
      if (script_.empty()) return std::unexpected(transportFailure("scripted transport: no answer left"));
      answer = std::move(script_.front());
      script_.pop_front();
    }
    if (answer.failure) return std::unexpected(*answer.failure);
    net::Response response;
    response.status = answer.status;
    response.url = request.url;
    for (const auto& [name, value] : answer.headers) response.headers.add(name, value);
    if (sink == nullptr) {
      response.body = answer.body;
      return response;
    }
    auto read = sink->begin(response);
    if (!read) return std::unexpected(read.error());
    if (*read == net::ResponseSink::Read::Body && !answer.body.empty()) {
      for (std::size_t i = 0; i < answer.repeat; ++i) {
        if (auto w = sink->write(answer.body); !w) return std::unexpected(w.error());
        std::lock_guard guard(mutex_);
        delivered_ += answer.body.size();
      }
    }
    if (answer.cut) return std::unexpected(*answer.cut);
    return response;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<Sent> sent_;
  std::uint64_t delivered_ = 0;
};

}  // namespace testing_support
