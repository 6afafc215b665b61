#include "storage/upload_steps.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/aws_error.h"

namespace storage {
namespace {

class StoppableBody final : public net::BodySource {
 public:
  StoppableBody(std::shared_ptr<net::BodySource> body, const base::StopRegistry& stop)
      : body_(std::move(body)), stop_(stop) {}
  [[nodiscard]] std::uint64_t size() const override { return body_->size(); }
  Result<std::size_t> read(std::span<char> buffer) override {
    if (stop_.stopping()) return std::unexpected(base::stoppedError());
    return body_->read(buffer);
  }
  Status rewind() override { return body_->rewind(); }

 private:
  std::shared_ptr<net::BodySource> body_;
  const base::StopRegistry& stop_;
};

struct Job {
  int number = 0;
  MultipartUpload::PartSource source;
};

}  // namespace

PartDigests::PartDigests(std::optional<ChecksumAlgorithm> checksum) : algorithm_(checksum) {
  if (checksum && *checksum != ChecksumAlgorithm::Sha256) crc_.emplace(*checksum);
}

void PartDigests::update(std::string_view bytes) {
  digester_.update(bytes);
  if (crc_) crc_->update(bytes);
  length_ += bytes.size();
}

void PartDigests::finishInto(Payload& payload) {
  const base::WindowDigests digests = digester_.finish();
  payload.sha256_hex = digests.sha256_hex;
  payload.content_md5_base64 = digests.md5_base64;
  if (crc_) payload.checksum = crc_->finish();
  if (algorithm_ == ChecksumAlgorithm::Sha256) payload.checksum = sha256Checksum(digests.sha256_hex, length_);
}

Result<UploadOptions> resolveOptions(std::span<const UploadOption> options) {
  UploadOptions settings;
  for (const auto& option : options) option(settings);
  if (settings.part_size < kMinPartSize)
    return std::unexpected(configurationError("part size must be at least " + std::to_string(kMinPartSize) + " bytes"));
  return settings;
}

ObjectFields objectFields(const UploadOptions& options) {
  ObjectFields fields = options.object;
  fields.metadata.insert(fields.metadata.end(), options.metadata.begin(), options.metadata.end());
  return fields;
}

void setBodyLength(Payload& payload, std::uint64_t length) { payload.expect_continue = length >= kExpectContinueFrom; }

std::shared_ptr<net::BodySource> stoppableBody(std::shared_ptr<net::BodySource> body, const base::StopRegistry& stop) {
  return std::make_shared<StoppableBody>(std::move(body), stop);
}

Result<UploadOutput> putWhole(const S3Client& s3, std::string_view bucket, std::string_view key, const Payload& payload,
                              const ObjectFields& fields) {
  auto put = s3.putObject(bucket, key, payload, fields);
  if (!put) {
    // S3 stored other bytes than ours: they must not stand as the archive.
    if (isChecksumMismatch(put.error())) (void)s3.deleteObject(bucket, key);
    return std::unexpected(put.error());
  }
  return UploadOutput{put->location, put->version_id, put->etag, ""};
}

base::Error multipartError(const std::string& upload_id, base::Error cause) {
  AwsFault fault;
  fault.service = Service::S3;
  fault.code = "MultipartUpload";
  fault.message = "upload multipart failed";
  fault.extra = "upload id: " + upload_id;
  return awsError(std::move(fault), std::move(cause));
}

// The queue of parts, the workers taking them, and what the workers share,
// all under one lock. The queue holds at most as many parts as there are
// workers; send waits while it is full.
class MultipartUpload::Parts {
 public:
  explicit Parts(std::size_t capacity) : capacity_(capacity) {}

  void push(Job job) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(job));
    not_empty_.notify_one();
  }
  // nullopt once the queue is closed and empty.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return job;
  }

  void addPart(CompletedPart part) {
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(part));
  }
  // A later failure replaces an earlier one.
  void fail(base::Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // An exception thrown while a part was handled: it stops the upload like
  // an error and is thrown again on the uploading thread once the workers
  // are done, so it never ends the process from a worker.
  void raise(std::exception_ptr thrown, std::string what) {
    std::lock_guard lock(mutex_);
    thrown_ = std::move(thrown);
    if (!error_) error_ = base::makeError("PartException", "a part's upload threw: " + what);
  }
  [[nodiscard]] bool failed() const {
    std::lock_guard lock(mutex_);
    return error_.has_value();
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
    std::vector<CompletedPart> parts = done_;
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
    return parts;
  }

  template <class Body>
  void start(int count, const Body& body) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads_.emplace_back(body);
  }
  // Closes the queue and joins the workers; queued parts are dropped unsent
  // by workers that see the failure. Leaving the upload in any way, an
  // exception included, comes here, so no joinable thread is ever destroyed.
  void join() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      not_empty_.notify_all();
    }
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Job> queue_;
  std::size_t capacity_;
  bool closed_ = false;
  std::vector<CompletedPart> done_;
  std::optional<base::Error> error_;
  std::exception_ptr thrown_;
  std::vector<std::thread> threads_;
};

MultipartUpload::MultipartUpload(const S3Client& s3, base::StopRegistry& stop, std::string bucket, std::string key,
                                 int concurrency)
    : s3_(s3),
      stop_(stop),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      parts_(std::make_unique<Parts>(static_cast<std::size_t>(concurrency))) {}

Result<std::unique_ptr<MultipartUpload>> MultipartUpload::create(const S3Client& s3, base::StopRegistry& stop,
                                                                 std::string bucket, std::string key,
                                                                 const ObjectFields& fields, int concurrency) {
  if (stop.stopping()) return std::unexpected(base::stoppedError());
  std::unique_ptr<MultipartUpload> upload(
      new MultipartUpload(s3, stop, std::move(bucket), std::move(key), concurrency));
  MultipartUpload& self = *upload;
  // The abort is registered before the upload is created: a stop that comes
  // while S3 is creating it waits (within its bound) on the promise for the
  // upload id, as S3 may hold an upload whose answer has not reached us yet.
  auto created = std::make_shared<std::promise<std::optional<std::string>>>();  // none when creation failed
  auto abort_on_stop = stop.add([&self, created_id = created->get_future().share()] {
    if (const auto id = created_id.get()) (void)self.s3_.abortMultipartUpload(self.bucket_, self.key_, *id);
  });
  if (!abort_on_stop) return std::unexpected(abort_on_stop.error());
  self.abort_on_stop_ = std::move(*abort_on_stop);
  Result<std::string> creation = std::unexpected(base::stoppedError());
  try {
    creation = s3.createMultipartUpload(self.bucket_, self.key_, fields);
  } catch (...) {
    created->set_value(std::nullopt);  // the stop's abort must not wait on it
    self.ended_ = true;
    throw;
  }
  created->set_value(creation ? std::optional<std::string>(*creation) : std::nullopt);
  self.ended_ = !creation.has_value();  // nothing to abort
  if (!creation) return std::unexpected(creation.error());
  self.upload_id_ = *creation;
  self.checksum_ = fields.checksum;

  self.parts_->start(concurrency, [&self] {
    Parts& parts = *self.parts_;
    while (auto job = parts.pop()) {
      if (parts.failed() || self.stop_.stopping()) continue;  // dropped unsent
      try {
        auto payload = job->source();
        if (!payload) {
          parts.fail(payload.error());
          continue;
        }
        auto etag = self.s3_.uploadPart(self.bucket_, self.key_, self.upload_id_, job->number, *payload);
        if (!etag) {
          parts.fail(etag.error());
          continue;
        }
        parts.addPart(CompletedPart{job->number, *etag, payload->checksum});
      } catch (const std::exception& thrown) {
        parts.raise(std::current_exception(), thrown.what());
      } catch (...) {
        parts.raise(std::current_exception(), "unknown exception");
      }
    }
  });
  return upload;
}

MultipartUpload::~MultipartUpload() {
  if (!ended_) abort();
  finishWorkers();
}

bool MultipartUpload::send(int number, PartSource source) {
  if (broken()) return false;
  parts_->push(Job{number, std::move(source)});
  return true;
}

bool MultipartUpload::broken() const { return parts_->failed() || stop_.stopping(); }

std::optional<base::Error> MultipartUpload::failure() const {
  if (auto error = parts_->error()) return multipartError(upload_id_, std::move(*error));
  if (stop_.stopping()) return multipartError(upload_id_, base::stoppedError());
  return std::nullopt;
}

void MultipartUpload::finishWorkers() { parts_->join(); }

void MultipartUpload::abortOnce() {
  if (ended_) return;
  ended_ = true;
  // Stopping: the stop's own abort is under way.
  if (!stop_.stopping()) (void)s3_.abortMultipartUpload(bucket_, key_, upload_id_);  // outcome ignored
}

Result<UploadOutput> MultipartUpload::complete() {
  finishWorkers();
  if (const std::exception_ptr thrown = parts_->thrown()) {
    abortOnce();
    std::rethrow_exception(thrown);
  }
  if (stop_.stopping()) {
    ended_ = true;  // the stop aborts; nothing is completed
    return std::unexpected(multipartError(upload_id_, base::stoppedError()));
  }
  if (!parts_->failed()) {
    const auto parts = parts_->sortedParts();
    std::optional<ObjectChecksum> object_checksum;
    if (checksum_) {
      std::vector<Checksum> part_checksums;
      for (const CompletedPart& part : parts)
        if (part.checksum) part_checksums.push_back(*part.checksum);
      object_checksum = ObjectChecksum{*checksum_, multipartChecksum(part_checksums)};
    }
    auto completed = s3_.completeMultipartUpload(bucket_, key_, upload_id_, parts, object_checksum);
    if (completed) {
      ended_ = true;
      return UploadOutput{completed->location, completed->version_id, completed->etag, upload_id_};
    }
    if (isChecksumMismatch(completed.error())) {
      // Completed, but not with our bytes: the object goes; no upload is left to abort.
      ended_ = true;
      (void)s3_.deleteObject(bucket_, key_);
      return std::unexpected(multipartError(upload_id_, completed.error()));
    }
    parts_->fail(completed.error());
  }
  abortOnce();
  return std::unexpected(multipartError(upload_id_, *parts_->error()));
}

void MultipartUpload::abort() {
  finishWorkers();
  abortOnce();
}

}  // namespace storage
