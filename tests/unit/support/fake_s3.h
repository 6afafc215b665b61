// A fake S3 for unit tests of the uploads: answers each request from a
// function of the request, so concurrent part uploads get answers that belong
// to them, and records what was sent (the start of each body and the
// digests of all of it).
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "net/http.h"

namespace testing_support {

// Each send() drains the request body into a Seen, stores that under the lock, then asks the
// answer function for the response and delivers it through the sink or in the returned response.
// healthyS3 is such a function, built on answer() and partNumber(). After the run a test takes the
// list from seen() and counts requests in it with isPart, isCompletion and countOf.
inline constexpr std::uint64_t kMiB = 1024 * 1024;

struct Seen {
  std::string method;
  std::string url;
  net::Headers headers;
  std::uint64_t body_size = 0;
  std::string body;             // the first kKeptBody bytes
  base::WindowDigests digests;  // of the whole body as received
};
inline constexpr std::size_t kKeptBody = 64 * 1024;

class FakeS3 final : public net::Transport {
 public:
  using Answer = std::function<net::Response(const Seen&)>;
  explicit FakeS3(Answer answer) : answer_(std::move(answer)) {}

  Result<net::Response> send(const net::Request& request, net::ResponseSink* sink) override {
    Seen seen{std::string(net::methodName(request.method)), request.url.toString(), request.headers, 0, {}, {}};
    if (request.body) {
      // Starts from the first byte, so a body sent again is recorded whole. A failure to rewind or
      // read returns before anything is recorded.
      if (auto r = request.body->rewind(); !r) return std::unexpected(r.error());
      std::vector<char> buffer(1 << 20);
      base::WindowDigester digester;
      for (;;) {
        auto n = request.body->read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // body never grows past kKeptBody, so the subtraction cannot wrap. If the first read
        // brings 100000 bytes, 65536 are kept and later reads append 0, while body_size and the
        // digests still take in all of them.
        seen.body.append(buffer.data(), std::min(*n, kKeptBody - seen.body.size()));
        seen.body_size += *n;
        digester.update(std::string_view(buffer.data(), *n));
      }
      seen.digests = digester.finish();
    }
    {
      // The lock covers only the list. answer_ runs after it is released, so it may block or call
      // seen(), but concurrent sends can run it at the same time and any state it shares needs its
      // own lock.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    net::Response response = answer_(seen);
    response.url = request.url;
    if (sink != nullptr) {
      auto read = sink->begin(response);
      if (!read) return std::unexpected(read.error());
      if (*read == net::ResponseSink::Read::Body && !response.body.empty()) {
        if (auto w = sink->write(response.body); !w) return std::unexpected(w.error());
      }
      // With a sink the body goes only there; without one it stays in the response.
      response.body.clear();
    }
    return response;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline net::Response answer(int status, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Response response;
  response.status = status;
  response.body = std::move(body);
  for (auto& [name, value] : headers) response.headers.add(name, value);
  return response;
}

// Gives 12 for "?partNumber=12&uploadId=UP-1", and 0 when the URL has no part number.
inline int partNumber(const std::string& url) {
  std::smatch match;
  static const std::regex pattern("partNumber=([0-9]+)");
  return std::regex_search(url, match, pattern) ? std::stoi(match[1]) : 0;
}

// S3 as the uploader sees it when everything works; part ETags name their part.
inline net::Response healthyS3(const Seen& seen) {
  // A completion's "?uploadId=" does not contain "?uploads", so it falls through to the later POST
  // case.
  if (seen.method == "POST" && seen.url.find("?uploads") != std::string::npos)
    return answer(200, "<InitiateMultipartUploadResult><UploadId>UP-1</UploadId></InitiateMultipartUploadResult>");
  if (seen.method == "PUT" && seen.url.find("uploadId=") != std::string::npos)
    return answer(200, "", {{"ETag", "\"etag-" + std::to_string(partNumber(seen.url)) + "\""}});
  if (seen.method == "POST" && seen.url.find("uploadId=") != std::string::npos)
    return answer(200, "<CompleteMultipartUploadResult><ETag>\"final\"</ETag></CompleteMultipartUploadResult>");
  if (seen.method == "DELETE") return answer(204);
  return answer(200, "", {{"ETag", "\"put\""}});
}

[[nodiscard]] inline bool isPart(const Seen& seen) {
  return seen.method == "PUT" && seen.url.find("uploadId=") != std::string::npos;
}
[[nodiscard]] inline bool isCompletion(const Seen& seen) {
  return seen.method == "POST" && seen.url.find("uploadId=") != std::string::npos;
}
// Counts requests, not distinct parts: a part sent twice counts as 2.
[[nodiscard]] inline long countOf(const std::vector<Seen>& seen, bool (*what)(const Seen&)) {
  return std::count_if(seen.begin(), seen.end(), what);
}

}  // namespace testing_support
