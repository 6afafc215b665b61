// The upload manager: stores one open file as an S3 object, as one PutObject
// when it fits in one part, else as a multipart upload whose parts are sent
// by a fixed set of workers. Parts are windows of the file read with pread at
// their own offsets, digested in one pass before signing and streamed from
// the file again as the request body, so memory does not grow with the file.
// The steps are shared with the upload of a stream (stream_upload.h) in
// upload_steps.h. Hand-written over our own S3 client: the packaged upload
// managers belong to the cloud SDKs this system does not use.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "net/http.h"
#include "storage/s3_client.h"
#include "storage/session.h"

namespace storage {

inline constexpr std::uint64_t kMinPartSize = 5ull * 1024 * 1024;  // S3's smallest part but the last
inline constexpr int kMaxUploadParts = 10000;                      // S3's limit per upload
inline constexpr int kUploadConcurrency = 5;
// Windows of this size or more ask for "100-continue" first, so a refused
// request does not send megabytes for nothing.
inline constexpr std::uint64_t kExpectContinueFrom = 2ull * 1024 * 1024;
inline constexpr std::string_view kUploaderUserAgent = "repomirror-uploader/0.1";

struct UploadOptions {
  std::uint64_t part_size = kMinPartSize;
  int concurrency = kUploadConcurrency;
  int max_parts = kMaxUploadParts;
  // User metadata of the stored object (x-amz-meta-NAME), sent with the
  // PutObject or the CreateMultipartUpload; the rules of ObjectFields apply.
  std::vector<std::pair<std::string, std::string>> metadata;
  // How S3 keeps the object (storage class, encryption, tags, retention),
  // sent with the PutObject or the CreateMultipartUpload; its metadata goes
  // before the one above. With a checksum algorithm each PutObject and
  // UploadPart carries its body's checksum, computed as the bytes pass, and
  // the completion the parts' ones and the object's. An answer naming
  // another checksum fails the upload: a put object is then deleted, a
  // multipart upload aborted (or its completed object deleted).
  ObjectFields object;
};
// A per-call option: changes the options of one upload.
using UploadOption = std::function<void(UploadOptions&)>;

struct UploadInput {
  std::string bucket;
  std::string key;
  int fd = -1;       // open for reading; read with pread only, from its current position
  std::string path;  // for error texts
};

struct UploadOutput {
  std::string location;
  std::string version_id;
  std::string etag;
  std::string upload_id;
};

class Uploader {
 public:
  // Makes its own S3 client from the session and client, with the uploader's
  // User-Agent token. session, client and stop must outlive the uploader.
  Uploader(const Session& session, net::Client& client, base::StopRegistry& stop);
  // Once the stop has begun no upload starts and no more body bytes are
  // sent, so requests in flight break off (the error is base::stoppedError(),
  // in a multipart upload's error as its cause); an open multipart upload is
  // aborted by the stop.
  Result<UploadOutput> upload(const UploadInput& input, std::span<const UploadOption> options = {});

 private:
  const Session* session_;
  net::Client* client_;
  base::StopRegistry* stop_;
};

// The part size an upload of size bytes uses with the configured part size:
// grown to size / max_parts + 1 when the file would need max_parts or more.
[[nodiscard]] std::uint64_t effectivePartSize(std::uint64_t size, std::uint64_t part_size, int max_parts);

}  // namespace storage
