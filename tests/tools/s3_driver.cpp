// Drives the S3 client from the command line, configured by the environment
// like the function itself (credentials, AWS_S3_REGION, AWS_CA_BUNDLE,
// HTTPS_PROXY, ...), for the end-to-end tests.
//
//   s3_driver get BUCKET KEY              the object's body on standard output
//   s3_driver put BUCKET KEY FILE         PutObject of the file's bytes; prints the ETag
//   s3_driver multipart BUCKET KEY FILE PART_SIZE
//                                         Create, UploadPart for each window, Complete;
//                                         prints the ETag
//   s3_driver abort BUCKET KEY            Create, then Abort; prints the upload id
//
// Exit status 0 on success; 1 with the error's text on standard error when the
// operation fails; 2 when the session cannot be created or the usage is wrong.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "storage/s3_client.h"
#include "storage/session.h"
#include "storage/shared_files.h"

namespace {

int fail(const base::Error& error, int status) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return status;
}

int usage() {
  std::fprintf(stderr, "usage: s3_driver get|put|multipart|abort BUCKET KEY [FILE [PART_SIZE]]\n");
  return 2;
}

int multipart(const storage::S3Client& s3, std::string_view bucket, std::string_view key, const std::string& bytes,
              std::size_t part_size) {
  const auto upload_id = s3.createMultipartUpload(bucket, key);
  if (!upload_id) return fail(upload_id.error(), 1);
  std::vector<storage::CompletedPart> parts;
  for (std::size_t offset = 0, number = 1; offset < bytes.size(); offset += part_size, ++number) {
    const auto etag = s3.uploadPart(bucket, key, *upload_id, static_cast<int>(number),
                                    storage::bytesPayload(bytes.substr(offset, part_size)));
    if (!etag) return fail(etag.error(), 1);
    parts.push_back({static_cast<int>(number), *etag, {}});
  }
  const auto completed = s3.completeMultipartUpload(bucket, key, *upload_id, parts);
  if (!completed) return fail(completed.error(), 1);
  std::printf("%s\n", completed->etag.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage();
  const std::string_view command = args[0], bucket = args[1], key = args[2];

  const auto session = storage::createSession(storage::credentialsFromEnv(), storage::configuredRegionFromEnv());
  if (!session) return fail(session.error(), 2);
  const storage::S3Client s3(*session, net::defaultClient());

  if (command == "get" && args.size() == 3) {
    const auto body = s3.getObject(bucket, key);
    if (!body) return fail(body.error(), 1);
    std::fwrite(body->data(), 1, body->size(), stdout);
    return 0;
  }
  if (command == "abort" && args.size() == 3) {
    const auto upload_id = s3.createMultipartUpload(bucket, key);
    if (!upload_id) return fail(upload_id.error(), 1);
    if (const Status aborted = s3.abortMultipartUpload(bucket, key, *upload_id); !aborted)
      return fail(aborted.error(), 1);
    std::printf("%s\n", upload_id->c_str());
    return 0;
  }
  if ((command != "put" || args.size() != 4) && (command != "multipart" || args.size() != 5)) return usage();
  const auto bytes = storage::readFileText(std::string(args[3]));
  if (!bytes) return fail(bytes.error(), 2);
  if (command == "multipart") {
    const std::size_t part_size = std::strtoull(std::string(args[4]).c_str(), nullptr, 10);
    if (part_size == 0) return usage();
    return multipart(s3, bucket, key, *bytes, part_size);
  }
  const auto put = s3.putObject(bucket, key, storage::bytesPayload(*bytes));
  if (!put) return fail(put.error(), 1);
  std::printf("%s\n", put->etag.c_str());
  return 0;
}
