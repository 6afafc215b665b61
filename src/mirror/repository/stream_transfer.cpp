#include "mirror/repository/stream_transfer.h"

#include <fmt/format.h>

#include <memory>

#include "mirror/repository/upload.h"
#include "mirror/transcript.h"
#include "net/url.h"
#include "storage/stream_upload.h"

namespace mirror {
namespace {

// Hands the body of a 2xx answer to the upload, made when the head arrives.
// Errors of its own are kept so they come back unwrapped and are told from
// the download's.
class UploadSink final : public net::ResponseSink {
 public:
  UploadSink(std::string_view link_text, const std::string& archive_name, const RunContext& context,
             const OptionsForAnswer& options)
      : link_text_(link_text), archive_name_(archive_name), context_(context), options_(options) {}

  Result<Read> begin(const net::Response& head) override {
    if (head.status < 200 || head.status > 299)
      return fail(net::urlError("Get", net::redactedUrl(link_text_), net::unexpectedStatusError(head).text()), false);
    if (upload_ && upload_->size() > 0)  // the answer starts over: the bytes sent cannot be taken back
      return fail(net::urlError("Get", net::redactedUrl(link_text_), "the answer started over mid-body"), true);
    std::vector<storage::UploadOption> options = {setPartSize};
    for (auto& option : options_(head.headers)) options.push_back(std::move(option));
    upload_ = std::make_unique<storage::StreamUpload>(context_.session,
                                                      storage::StreamUploadInput{context_.bucket, archive_name_},
                                                      options, context_.client, context_.stop);
    answer_ = head.headers;
    return Read::Body;
  }

  Status write(std::string_view chunk) override {
    if (auto wrote = upload_->write(chunk); !wrote) return fail(wrote.error(), false);
    return base::ok();
  }

  [[nodiscard]] storage::StreamUpload* upload() const { return upload_.get(); }
  [[nodiscard]] const std::optional<base::Error>& ownError() const { return own_error_; }
  [[nodiscard]] bool restarted() const { return restarted_; }
  [[nodiscard]] const net::Headers& answer() const { return answer_; }

 private:
  std::unexpected<base::Error> fail(base::Error error, bool restarted) {
    own_error_ = error;
    restarted_ = restarted;
    return std::unexpected(std::move(error));
  }

  std::string_view link_text_;
  const std::string& archive_name_;
  const RunContext& context_;
  const OptionsForAnswer& options_;
  std::unique_ptr<storage::StreamUpload> upload_;
  net::Headers answer_;
  std::optional<base::Error> own_error_;
  bool restarted_ = false;
};

// A failure of the download itself that another try may not meet: the
// connection reset or closed early, or nothing arriving in time. Refusals
// (TLS, a proxy, a name that does not resolve) would only fail again.
bool brokeOff(const base::Error& error) {
  const net::TransportFault* fault = net::transportFault(error);
  if (fault == nullptr && error.cause() != nullptr) fault = net::transportFault(*error.cause());
  if (fault == nullptr) return false;
  using Kind = net::TransportErrorKind;
  return fault->kind == Kind::Reset || fault->kind == Kind::Closed || fault->kind == Kind::Timeout ||
         fault->kind == Kind::BrokenPipe;
}

}  // namespace

StreamOutcome streamArchive(std::string_view link_text, const std::string& archive_name, const RunContext& context,
                            const OptionsForAnswer& options) {
  printText(fmt::format("开始下载文件： URL：{}，文件名：{}\n", net::redactedUrl(link_text), archive_name));
  printText(fmt::format("开始上传文件： 文件名：{}\n", archive_name));
  StreamOutcome outcome;
  auto url = net::Url::parse(link_text);
  if (!url) {
    outcome.error = net::redactedUrlError(url.error());
    return outcome;
  }
  net::Request request;
  request.method = net::Method::Get;
  request.url = *std::move(url);
  request.stall_limit = kStreamStallLimit;

  UploadSink sink(link_text, archive_name, context, options);
  auto answer = context.client.send(std::move(request), &sink);
  storage::StreamUpload* upload = sink.upload();
  if (!answer) {
    if (upload != nullptr) upload->abort();
    outcome.error = sink.ownError() ? *sink.ownError() : answer.error();
    outcome.download_broke = sink.ownError() ? sink.restarted() : brokeOff(answer.error());
    return outcome;
  }
  if (upload == nullptr) {  // no body was asked for: an empty archive
    if (auto begun = sink.begin(*answer); !begun) {
      outcome.error = begun.error();
      return outcome;
    }
    upload = sink.upload();
  }
  outcome.answer = sink.answer();
  auto stored = upload->finish();
  if (!stored) {
    outcome.error = stored.error();
    return outcome;
  }
  outcome.size = upload->size();
  return outcome;
}

}  // namespace mirror
