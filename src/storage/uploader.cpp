#include "storage/uploader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/stop.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"

namespace storage {
namespace {

// Read size for digesting and sending a window; large enough that syscalls
// do not dominate, small enough to keep five workers' buffers modest.
constexpr std::size_t kReadChunk = 256 * 1024;

struct Window {
  int number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body that gives out once the process is stopping: a request in flight
// then ends at once and leaves the bandwidth to the stop's abort.
class StoppableBody final : public net::BodySource {
 public:
  explicit StoppableBody(std::shared_ptr<net::BodySource> body) : body_(std::move(body)) {}
  [[nodiscard]] std::uint64_t size() const override { return body_->size(); }
  Result<std::size_t> read(std::span<char> buffer) override {
    if (base::processStop().stopping()) return std::unexpected(base::stoppedError());
    return body_->read(buffer);
  }
  Status rewind() override { return body_->rewind(); }

 private:
  std::shared_ptr<net::BodySource> body_;
};

// Reads the window once for Content-MD5 and X-Amz-Content-Sha256, then hands
// out a body that streams the same bytes from the file again.
Result<Payload> windowPayload(const UploadInput& input, std::uint64_t base_offset, const Window& window) {
  Payload payload;
  payload.body = std::make_shared<StoppableBody>(
      net::fileWindowBody(input.fd, input.path, base_offset + window.offset, window.length));
  base::WindowDigester digester;
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, std::max<std::uint64_t>(window.length, 1))));
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, payload.body->read(buffer));
    if (n == 0) break;
    digester.update(std::string_view(buffer.data(), n));
  }
  RETURN_IF_ERROR(payload.body->rewind());
  const base::WindowDigests digests = digester.finish();
  payload.sha256_hex = digests.sha256_hex;
  payload.content_md5_base64 = digests.md5_base64;
  payload.expect_continue = window.length >= kExpectContinueFrom;
  return payload;
}

// A queue of parts that holds at most `capacity`; push waits while it is full.
class PartQueue {
 public:
  explicit PartQueue(std::size_t capacity) : capacity_(capacity) {}
  void push(Window window) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return parts_.size() < capacity_; });
    parts_.push_back(window);
    not_empty_.notify_one();
  }
  // nullopt once the queue is closed and empty.
  std::optional<Window> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !parts_.empty() || closed_; });
    if (parts_.empty()) return std::nullopt;
    Window window = parts_.front();
    parts_.pop_front();
    not_full_.notify_one();
    return window;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Window> parts_;
  std::size_t capacity_;
  bool closed_ = false;
};

// What the workers share, only under its lock.
class UploadState {
 public:
  void addPart(CompletedPart part) {
    std::lock_guard lock(mutex_);
    parts_.push_back(std::move(part));
  }
  // A later failure replaces an earlier one.
  void fail(base::Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // An exception thrown while a part was handled: it stops the upload like
  // an error and is thrown again on the uploading thread once the workers
  // are done, so it never ends the process from a worker.
  void raise(std::exception_ptr thrown) {
    std::lock_guard lock(mutex_);
    thrown_ = std::move(thrown);
  }
  [[nodiscard]] bool failed() const {
    std::lock_guard lock(mutex_);
    return error_.has_value() || thrown_ != nullptr;
  }
  [[nodiscard]] std::exception_ptr thrown() const {
    std::lock_guard lock(mutex_);
    return thrown_;
  }
  [[nodiscard]] std::optional<base::Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  [[nodiscard]] std::vector<CompletedPart> sortedParts() const {
    std::lock_guard lock(mutex_);
    std::vector<CompletedPart> parts = parts_;
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
    return parts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CompletedPart> parts_;
  std::optional<base::Error> error_;
  std::exception_ptr thrown_;
};

// The workers of one multipart upload. Leaving the scope in any way, an
// exception included, closes the queue and joins them, so no joinable
// thread is ever destroyed (which would end the process).
class Workers {
 public:
  explicit Workers(PartQueue& queue) : queue_(queue) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join(); }
  template <class Body>
  void start(int count, const Body& body) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads_.emplace_back(body);
  }
  void join() {
    queue_.close();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  PartQueue& queue_;
  std::vector<std::thread> threads_;
};

[[nodiscard]] base::Error multipartError(const std::string& upload_id, base::Error cause) {
  S3Fault fault;
  fault.code = "MultipartUpload";
  fault.message = "upload multipart failed";
  fault.extra = "upload id: " + upload_id;
  return s3Error(std::move(fault), std::move(cause));
}

}  // namespace

std::uint64_t effectivePartSize(std::uint64_t size, std::uint64_t part_size, int max_parts) {
  const auto limit = static_cast<std::uint64_t>(max_parts);
  if (size / part_size >= limit) return size / limit + 1;
  return part_size;
}

Uploader::Uploader(const Session& session, net::Client* client) : session_(&session), client_(client) {}

Result<UploadOutput> Uploader::upload(const UploadInput& input, std::span<const UploadOption> options) {
  base::StopRegistry& stop = base::processStop();
  if (stop.stopping()) return std::unexpected(base::stoppedError());
  UploadOptions settings;
  for (const auto& option : options) option(settings);
  if (settings.part_size < kMinPartSize)
    return std::unexpected(configurationError("part size must be at least " + std::to_string(kMinPartSize) + " bytes"));

  // The size, by seeking from the current position to the end and back.
  const off_t start = ::lseek(input.fd, 0, SEEK_CUR);
  const off_t end = start < 0 ? -1 : ::lseek(input.fd, 0, SEEK_END);
  if (start < 0 || end < 0 || ::lseek(input.fd, start, SEEK_SET) < 0)
    return std::unexpected(base::fileError("seek", input.path, errno));
  const auto base_offset = static_cast<std::uint64_t>(start);
  const auto size = static_cast<std::uint64_t>(end - start);
  const std::uint64_t part_size = effectivePartSize(size, settings.part_size, settings.max_parts);

  const S3Client s3(*session_, kUploaderUserAgent, client_);
  const ObjectFields fields{.content_type = {}, .metadata = settings.metadata};
  if (part_size >= size) {
    ASSIGN_OR_RETURN(Payload payload, windowPayload(input, base_offset, Window{1, 0, size}));
    ASSIGN_OR_RETURN(PutObjectOutput put, s3.putObject(input.bucket, input.key, payload, fields));
    return UploadOutput{put.location, put.version_id, put.etag, ""};
  }

  // A stop aborts the upload, so its parts are neither kept nor billed. The
  // abort is registered before the upload is created: a stop that comes
  // while S3 is creating it waits (within its bound) for the upload id, as
  // S3 may hold an upload whose answer has not reached us yet.
  std::promise<std::optional<std::string>> created;  // the upload id, none when creation failed
  std::future<std::optional<std::string>> created_id = created.get_future();
  auto abort_on_stop = stop.add([&] {
    if (const auto id = created_id.get()) (void)s3.abortMultipartUpload(input.bucket, input.key, *id);
  });
  if (!abort_on_stop) return std::unexpected(abort_on_stop.error());
  Result<std::string> creation = std::unexpected(base::stoppedError());
  try {
    creation = s3.createMultipartUpload(input.bucket, input.key, fields);
  } catch (...) {
    created.set_value(std::nullopt);  // the stop's abort must not wait on it
    throw;
  }
  created.set_value(creation ? std::optional<std::string>(*creation) : std::nullopt);
  if (!creation) return std::unexpected(creation.error());
  const std::string& upload_id = *creation;
  // Stopping: the stop's own abort is under way.
  if (stop.stopping()) return std::unexpected(multipartError(upload_id, base::stoppedError()));
  UploadState state;
  PartQueue queue(static_cast<std::size_t>(settings.concurrency));
  Workers workers(queue);
  workers.start(settings.concurrency, [&] {
    while (const auto window = queue.pop()) {
      if (state.failed() || stop.stopping()) continue;  // dropped unsent
      try {
        auto payload = windowPayload(input, base_offset, *window);
        if (!payload) {
          state.fail(payload.error());
          continue;
        }
        auto etag = s3.uploadPart(input.bucket, input.key, upload_id, window->number, *payload);
        if (!etag) {
          state.fail(etag.error());
          continue;
        }
        state.addPart(CompletedPart{window->number, *etag});
      } catch (...) {
        state.raise(std::current_exception());
      }
    }
  });
  // Part 1 always; each further window only while nothing has failed.
  Window window{1, 0, std::min(part_size, size)};
  queue.push(window);
  while (window.offset + window.length < size && !state.failed() && !stop.stopping()) {
    const std::uint64_t offset = window.offset + window.length;
    window = Window{window.number + 1, offset, std::min(part_size, size - offset)};
    queue.push(window);
  }
  workers.join();
  if (const std::exception_ptr thrown = state.thrown()) {
    (void)s3.abortMultipartUpload(input.bucket, input.key, upload_id);  // outcome ignored
    std::rethrow_exception(thrown);
  }
  // Stopping: the stop's own abort is under way; nothing is completed.
  if (stop.stopping()) return std::unexpected(multipartError(upload_id, base::stoppedError()));

  if (!state.failed()) {
    const auto parts = state.sortedParts();
    auto completed = s3.completeMultipartUpload(input.bucket, input.key, upload_id, parts);
    if (completed) return UploadOutput{completed->location, completed->version_id, completed->etag, upload_id};
    state.fail(completed.error());
  }
  (void)s3.abortMultipartUpload(input.bucket, input.key, upload_id);  // outcome ignored
  return std::unexpected(multipartError(upload_id, *state.error()));
}

}  // namespace storage
