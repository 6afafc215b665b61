// The steps the two uploads share (from a file, uploader.h; from a stream,
// stream_upload.h): the digests of a part as its bytes pass, the body that
// gives out once the process is stopping, the single PutObject, and the
// multipart upload with its stop registration, creation, part workers,
// completion and abort. Used inside storage/ only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"
#include "base/stop.h"
#include "storage/s3_client.h"
#include "storage/uploader.h"

namespace storage {

// The digests of one request body (a part, or the body of a single
// PutObject): fed every byte once, in order, as the bytes pass on their way
// into the body. The one place a part's bytes are digested, so a further
// digest is added here and nowhere else.
class PartDigests {
 public:
  // With checksum, the part's checksum too (SHA-256: the payload hash itself).
  explicit PartDigests(std::optional<ChecksumAlgorithm> checksum = std::nullopt);
  void update(std::string_view bytes);
  // Sets payload's digest fields; the digests are spent.
  void finishInto(Payload& payload);

 private:
  base::WindowDigester digester_;
  std::optional<ChecksumAlgorithm> algorithm_;
  std::optional<ChecksumDigester> crc_;
  std::uint64_t length_ = 0;
};

// The options of one upload: the defaults changed by each option in turn.
// Fails (nothing sent) when the part size is below kMinPartSize.
Result<UploadOptions> resolveOptions(std::span<const UploadOption> options);
// What the stored object carries beyond its body, from the options.
[[nodiscard]] ObjectFields objectFields(const UploadOptions& options);

// Sets the request options that depend on the body's length alone.
void setBodyLength(Payload& payload, std::uint64_t length);

// A body that gives out once the process is stopping: a request in flight
// then ends at once and leaves the bandwidth to the stop's abort.
[[nodiscard]] std::shared_ptr<net::BodySource> stoppableBody(std::shared_ptr<net::BodySource> body,
                                                             const base::StopRegistry& stop);

// One PutObject of the whole body. An answer naming another checksum than
// the payload's deletes the object it stored.
Result<UploadOutput> putWhole(const S3Client& s3, std::string_view bucket, std::string_view key, const Payload& payload,
                              const ObjectFields& fields);

// "MultipartUpload: upload multipart failed" naming the upload id, cause kept.
[[nodiscard]] base::Error multipartError(const std::string& upload_id, base::Error cause);

// One multipart upload: created by create(), parts handed to send() and sent
// by `concurrency` workers, ended by complete() or abort(). A stop aborts it
// (the abort is registered before the upload is created, so a stop that comes
// while S3 creates it waits for the upload id within the stop's bound). Every
// way out that is not a completion aborts it once, after the workers have
// finished, so no part lands after the abort. Used by one thread; the parts'
// work runs on the workers.
class MultipartUpload {
 public:
  // Makes the payload of one part on a worker; its result is dropped (and
  // with it the part's bytes) once the part is sent or has failed.
  using PartSource = std::function<Result<Payload>()>;

  // Fails, with nothing to abort, when the stop has begun or the creation
  // failed (its error unchanged).
  static Result<std::unique_ptr<MultipartUpload>> create(const S3Client& s3, base::StopRegistry& stop,
                                                         std::string bucket, std::string key,
                                                         const ObjectFields& fields, int concurrency);
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;
  // Aborts the upload unless it was completed or aborted.
  ~MultipartUpload();

  // Queues part number (waiting while as many parts as there are workers are
  // queued and not yet taken). False, the part dropped unsent, once a part
  // has failed or the stop has begun.
  bool send(int number, PartSource source);
  // A part has failed or the stop has begun: nothing more will be sent.
  [[nodiscard]] bool broken() const;
  // The failure that broke the upload (a part's error, or stoppedError()),
  // wrapped by multipartError; nullopt while it is whole.
  [[nodiscard]] std::optional<base::Error> failure() const;
  [[nodiscard]] const std::string& uploadId() const { return upload_id_; }

  // Waits for the parts sent, then completes the upload, or aborts it when a
  // part or the completion failed and returns that failure wrapped. An
  // exception thrown while a part was handled is thrown again here, after
  // the abort. When stopping, nothing is completed (the stop aborts). With a
  // checksum declared at creation the completion lists the parts' checksums
  // and sends the object's; a result naming another one deletes the object.
  Result<UploadOutput> complete();
  // Waits for the parts in flight, drops those queued, and aborts the upload
  // (the outcome is ignored).
  void abort();

 private:
  class Parts;
  MultipartUpload(const S3Client& s3, base::StopRegistry& stop, std::string bucket, std::string key, int concurrency);
  void finishWorkers();
  void abortOnce();

  const S3Client& s3_;
  base::StopRegistry& stop_;
  std::string bucket_;
  std::string key_;
  std::string upload_id_;
  std::optional<ChecksumAlgorithm> checksum_;
  base::StopRegistry::Handle abort_on_stop_;
  std::unique_ptr<Parts> parts_;
  bool ended_ = false;  // completed or aborted
};

}  // namespace storage
