#include "host/runtime_api.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "host/log.h"
#include "host/runtime_head.h"
#include "net/curl_easy.h"
#include "net/http.h"

namespace host {
namespace {

constexpr std::string_view kPathPrefix = "/2018-06-01/runtime/invocation/";
constexpr const char* kUserAgent = "repomirror-runtime/0.1.0";

[[nodiscard]] std::unexpected<base::Error> failure(std::string text) {
  return std::unexpected(runtimeApiError(std::move(text)));
}

// The error text libcurl gave for a failed transfer, its detail included.
std::string curlErrorText(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), detail);
  return curl_easy_strerror(code);
}

// One request's answer as far as it arrived.
struct Answer {
  net::HeadReader head;
  std::string* body = nullptr;  // null: read to the end and discarded
  curl_off_t body_bytes = 0;
  [[nodiscard]] int status() const { return head.head().status; }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* context) {
  static_cast<Answer*>(context)->head.take(std::string_view(data, size * count));
  return size * count;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* context) {
  auto& answer = *static_cast<Answer*>(context);
  if (answer.body != nullptr) answer.body->append(data, size * count);
  answer.body_bytes += static_cast<curl_off_t>(size * count);
  return size * count;
}

// How one attempt ended, in the order the host's contract distinguishes.
enum class AttemptEnd { Answered, NotBuilt, NotSent, BodyFailed };

// One request: how it ended and its answer as far as it arrived.
struct Attempt {
  AttemptEnd outcome = AttemptEnd::Answered;
  std::string error;  // for every outcome but Answered
  Answer answer;
};

class RuntimeApiClient {
 public:
  explicit RuntimeApiClient(std::string_view endpoint)
      : base_(fmt::format("http://{}{}", endpoint, kPathPrefix)), handle_(curl_easy_init(), &curl_easy_cleanup) {
    if (!handle_) return;
    CURL* const curl = handle_.get();
    net::setBaseOptions(curl, error_detail_);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    // The host is reached directly whatever proxies the function's
    // environment names: it lives on the same machine.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    // No overall limit: the receive waits as long as the host holds it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
    // "Accept" is dropped: no request of this contract carries it. "Expect"
    // is dropped so a large error document goes out without waiting for 100.
    get_headers_ = curl_slist_append(nullptr, "Accept:");
    post_headers_ = curl_slist_append(nullptr, "Accept:");
    post_headers_ = curl_slist_append(post_headers_, "Expect:");
    post_headers_ = curl_slist_append(post_headers_, "Content-Type: application/json");
  }
  ~RuntimeApiClient() {
    handle_.reset();  // before the header lists it points to
    curl_slist_free_all(get_headers_);
    curl_slist_free_all(post_headers_);
  }
  RuntimeApiClient(const RuntimeApiClient&) = delete;
  RuntimeApiClient& operator=(const RuntimeApiClient&) = delete;

  // Receives the next invocation; its payload is the receive buffer's
  // contents, handed back through recycle() once the invocation has run.
  Result<InvocationRecord> next() {
    const std::string url = base_ + "next";
    buffer_.clear();  // keeps its capacity: the buffer grows to the largest payload
    Attempt exchange = send(net::Method::Get, url, {}, &buffer_);
    switch (exchange.outcome) {
      case AttemptEnd::NotBuilt:
        return failure(fmt::format("failed to construct GET request to {}: {}", url, exchange.error));
      case AttemptEnd::NotSent: return failure(fmt::format("failed to get the next invoke: {}", exchange.error));
      case AttemptEnd::BodyFailed:
      case AttemptEnd::Answered: break;
    }
    if (exchange.answer.status() != 200) {
      return failure(fmt::format("failed to GET {}: got unexpected status code: {}", url, exchange.answer.status()));
    }
    if (exchange.outcome == AttemptEnd::BodyFailed) {
      return failure(fmt::format("failed to read the invoke payload: {}", exchange.error));
    }
    InvocationRecord invocation;
    invocation.payload = std::move(buffer_);
    if (Status read = readInvocationHeaders(exchange.answer.head.head().fields, invocation); !read) {
      return failure(fmt::format("unexpected error occurred when parsing the invoke: {}", read.error().text()));
    }
    return invocation;
  }

  void recycle(std::string payload) { buffer_ = std::move(payload); }

  // POSTs body to the request id's suffix; the error is one of the delivery
  // errors of a report.
  Status report(std::string_view suffix, std::string_view body) {
    const std::string url = base_ + std::string(suffix);
    Attempt exchange = send(net::Method::Post, url, body, nullptr);
    switch (exchange.outcome) {
      case AttemptEnd::NotBuilt:
        return failure(fmt::format("failed to construct POST request to {}: {}", url, exchange.error));
      case AttemptEnd::NotSent: return failure(fmt::format("failed to POST to {}: {}", url, exchange.error));
      case AttemptEnd::BodyFailed:
      case AttemptEnd::Answered: break;
    }
    if (exchange.answer.status() != 202) {
      return failure(
          fmt::format("failed to POST to {}: got unexpected status code: {}", url, exchange.answer.status()));
    }
    if (exchange.outcome == AttemptEnd::BodyFailed) {
      return failure(fmt::format("something went wrong reading the POST response from {}: {}", url, exchange.error));
    }
    return base::ok();
  }

 private:
  [[nodiscard]] Attempt send(net::Method method, const std::string& url, std::string_view body, std::string* sink) {
    Attempt exchange;
    if (!handle_) {
      exchange.outcome = AttemptEnd::NotBuilt;
      exchange.error = "curl_easy_init failed";
      return exchange;
    }
    if (std::string fault = net::urlLengthFault(url); !fault.empty()) {
      exchange.outcome = AttemptEnd::NotBuilt;
      exchange.error = std::move(fault);
      return exchange;
    }
    // The address is checked as a whole before anything is sent; it is
    // taken as it is, nothing escaped, dot segments kept.
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> address(curl_url(), &curl_url_cleanup);
    const CURLUcode parsed =
        address ? curl_url_set(address.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) : CURLUE_OUT_OF_MEMORY;
    if (parsed != CURLUE_OK) {
      exchange.outcome = AttemptEnd::NotBuilt;
      exchange.error = fmt::format("parse \"{}\": {}", url, curl_url_strerror(parsed));
      return exchange;
    }
    CURL* const curl = handle_.get();
    exchange.answer.body = sink;
    error_detail_[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_CURLU, address.get());
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.answer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.answer);
    if (method == net::Method::Get) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, get_headers_);
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // Never a null pointer: libcurl would then read the body from stdin.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post_headers_);
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
    if (code == CURLE_OK) {
      // An answer cut inside its head is no answer, whatever libcurl says.
      if (Status head = exchange.answer.head.finish(); !head) {
        exchange.outcome = AttemptEnd::NotSent;
        exchange.error = head.error().text();
      }
      return exchange;
    }
    exchange.error = net::headerLimitFault(curl, code, exchange.answer.head);
    if (exchange.error.empty()) exchange.error = curlErrorText(code, error_detail_);
    if (!exchange.answer.head.ended()) {
      exchange.outcome = AttemptEnd::NotSent;
    } else if (bodyComplete(exchange.answer)) {
      // Every byte of the body arrived; what failed is winding the reply
      // down, which does not concern the exchange.
      logMessage(fmt::format("runtime API client failed to close {} response body: {}", url, exchange.error));
    } else {
      exchange.outcome = AttemptEnd::BodyFailed;
    }
    return exchange;
  }

  [[nodiscard]] bool bodyComplete(const Answer& answer) const {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length >= 0 && answer.body_bytes == length;
  }

  std::string base_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_;
  curl_slist* get_headers_ = nullptr;
  curl_slist* post_headers_ = nullptr;
  char error_detail_[CURL_ERROR_SIZE] = {};
  std::string buffer_;  // the receive buffer
};

}  // namespace

Status runRuntimeApi(std::string_view endpoint, const Handler& handler) {
  (void)net::curlReady();
  RuntimeApiClient client(endpoint);
  for (;;) {
    ASSIGN_OR_RETURN(InvocationRecord invocation, client.next());
    ResponseRecord response = runInvocation(invocation, handler);
    client.recycle(std::move(invocation.payload));
    if (response.error) {
      if (Status sent = client.report(invocation.request_id + "/error", errorDocument(*response.error)); !sent) {
        return failure(fmt::format("unexpected error occurred when sending the function error to the API: {}",
                                   sent.error().text()));
      }
      if (response.error->should_exit) {
        return failure("calling the handler function resulted in a panic, the process should exit");
      }
    } else if (Status sent = client.report(invocation.request_id + "/response", response.payload); !sent) {
      return failure(fmt::format("unexpected error occurred when sending the function functionResponse to the API: {}",
                                 sent.error().text()));
    }
  }
}

}  // namespace host
