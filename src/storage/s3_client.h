// The S3 client: the object operations the run and the upload manager use,
// each through the same request steps: validate (nothing is sent on a
// failure), build the request, sign it at each attempt with the clock read
// once for that attempt, send it through the process-wide HTTP client, turn
// a non-2xx answer or a transport failure into an S3 error, and retry by the
// retry policy with the body rewound. The clock, the wait between attempts
// and the jitter are the session's world's. Hand-written: the only packaged S3
// clients come with the cloud SDKs this system does not use.
//
// A client is made from a session and keeps nothing per request, so one
// client serves any number of threads at once. Nothing is logged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "storage/checksum.h"
#include "storage/endpoints.h"
#include "storage/session.h"

namespace storage {

// S3 error documents are a few hundred bytes (a few KiB with a canonical
// request in them). Only this much of one is kept; the rest is read and
// dropped, and the document is classified from its start.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Read and dropped past kMaxErrorBody so the connection can carry the next
// request, but no further: an error answer that never ends is cut here and
// judged by its head and the kept start.
inline constexpr std::size_t kMaxErrorDrain = 1024 * 1024;
// Results of CreateMultipartUpload and CompleteMultipartUpload are short XML
// documents (CompleteMultipartUpload may be preceded by keep-alive blanks).
inline constexpr std::size_t kMaxResultBody = 1024 * 1024;
// A listing page holds at most 1000 keys of at most 1 KiB each, in XML.
inline constexpr std::size_t kMaxListBody = 4 * 1024 * 1024;
// Pages of one listing: 1000 keys each, far more archives than anyone keeps
// of one repository; a listing that goes on beyond fails.
inline constexpr int kMaxListPages = 100;

// A request body with the digests the caller computed while reading it once.
struct Payload {
  std::shared_ptr<net::BodySource> body;  // null sends an empty body
  std::string sha256_hex;                 // hex SHA-256 of the body (X-Amz-Content-Sha256)
  std::string content_md5_base64;         // "" sends no Content-MD5
  bool expect_continue = false;           // sends "Expect: 100-Continue"
  // Sent as x-amz-checksum-ALG with x-amz-sdk-checksum-algorithm. A 2xx
  // answer that returns a different value of it fails as ChecksumMismatch.
  std::optional<Checksum> checksum;
};
// A payload for small in-memory bytes: both digests computed here.
[[nodiscard]] Payload bytesPayload(std::string bytes);

// What a stored object carries beyond its body.
struct ObjectFields {
  std::string content_type;  // "" sends none
  // User metadata, each sent as "x-amz-meta-NAME: VALUE" and signed. Names:
  // 1 to kMaxMetadataName lower-case letters, digits and "-"; values:
  // printable ASCII. Anything else fails the request before it is sent.
  std::vector<std::pair<std::string, std::string>> metadata;
  // How S3 keeps the object; each "" (or unset) sends nothing, so the bucket's
  // defaults apply. Values are sent as given (the run's settings check them).
  std::string storage_class;           // x-amz-storage-class
  std::string server_side_encryption;  // x-amz-server-side-encryption: AES256, aws:kms
  std::string kms_key_id;              // x-amz-server-side-encryption-aws-kms-key-id
  bool bucket_key = false;             // x-amz-server-side-encryption-bucket-key-enabled: true
  std::string tagging;                 // x-amz-tagging: key=value&... (URL-encoded)
  std::string lock_mode;               // x-amz-object-lock-mode: GOVERNANCE, COMPLIANCE
  std::string lock_retain_until;       // x-amz-object-lock-retain-until-date (ISO 8601)
  // CreateMultipartUpload only: x-amz-checksum-algorithm and
  // x-amz-checksum-type (FULL_OBJECT or COMPOSITE, by the algorithm). A
  // PutObject's checksum travels with its payload.
  std::optional<ChecksumAlgorithm> checksum;
};
inline constexpr std::size_t kMaxMetadataName = 128;
// S3 refuses user metadata of more than 2 KiB in all.
inline constexpr std::size_t kMaxMetadataBytes = 2048;

struct PutObjectOutput {
  std::string etag;        // as S3 sent it, quotes included
  std::string version_id;  // "" when the bucket is not versioned
  std::string location;    // URL of the object
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
  std::optional<Checksum> checksum;  // listed with the part when the upload declared one
};

// The object-level checksum a completion sends and expects back: the
// checksum type always, the value as x-amz-checksum-ALG for FULL_OBJECT only
// (a COMPOSITE value is S3's to compute from the parts).
struct ObjectChecksum {
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::Crc32c;
  std::string base64;  // multipartChecksum() of the parts
};

struct CompleteMultipartUploadOutput {
  std::string location;
  std::string etag;
  std::string version_id;
};

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
};

class S3Client {
 public:
  // extra_user_agent, when not empty, is added to the User-Agent after a
  // blank (the upload manager's token). client must
  // outlive this client.
  S3Client(const Session& session, net::Client& client, std::string_view extra_user_agent = {});

  // GetObject, the whole body in memory. A failure after the 2xx head has
  // arrived (the body broke off) is the transport's error, not retried.
  Result<std::string> getObject(std::string_view bucket, std::string_view key) const;
  // GetObject streaming the body of the 2xx answer into sink. A failure of
  // the sink is returned unchanged; nothing is retried once the sink has seen
  // the answer's head.
  Status getObject(std::string_view bucket, std::string_view key, net::ResponseSink& sink) const;

  // The first up to `length` bytes of an object (GetObject with a Range);
  // fewer when the object is shorter.
  Result<std::string> getObjectStart(std::string_view bucket, std::string_view key, std::size_t length) const;

  Result<PutObjectOutput> putObject(std::string_view bucket, std::string_view key, const Payload& payload,
                                    const ObjectFields& fields = {}) const;
  // Returns the upload id. fields go to the object the upload completes.
  Result<std::string> createMultipartUpload(std::string_view bucket, std::string_view key,
                                            const ObjectFields& fields = {}) const;
  // Returns the part's ETag. A returned checksum that differs from the
  // payload's fails as ChecksumMismatch.
  Result<std::string> uploadPart(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                 int part_number, const Payload& payload) const;
  // parts in ascending part number. A 200 answer holding an <Error> document
  // fails as status 503 with that document's code (retried as throttling); an
  // empty 200 answer fails as status 500 "SerializationError" "empty response
  // payload"; the error texts of both still name status 200. With checksum,
  // a result that names a different object checksum fails as
  // ChecksumMismatch (the object is then stored: the caller deletes it).
  Result<CompleteMultipartUploadOutput> completeMultipartUpload(
      std::string_view bucket, std::string_view key, std::string_view upload_id, std::span<const CompletedPart> parts,
      const std::optional<ObjectChecksum>& checksum = std::nullopt) const;
  Status abortMultipartUpload(std::string_view bucket, std::string_view key, std::string_view upload_id) const;
  // ListObjectsV2 of every key under prefix, page after page (up to
  // kMaxListPages), in S3's order (UTF-8 binary order of the keys).
  Result<std::vector<ListedObject>> listObjects(std::string_view bucket, std::string_view prefix) const;
  // DeleteObject without a version id: in a versioned bucket a delete marker.
  Status deleteObject(std::string_view bucket, std::string_view key) const;

  struct Operation;  // one operation's request, in s3_client.cpp

 private:
  Result<net::Response> perform(const Operation& operation, net::ResponseSink* sink) const;

  Session session_;
  Endpoint endpoint_;
  std::string user_agent_;
  net::Client* client_;
};

}  // namespace storage
