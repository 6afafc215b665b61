#include "storage/uploader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/s3_client.h"
#include "storage/upload_steps.h"

namespace storage {
namespace {

// Read size for digesting a window; large enough that syscalls do not
// dominate, small enough to keep five workers' buffers modest.
constexpr std::size_t kReadChunk = 256 * 1024;

// Where the file's bytes are: from its current position to its end.
struct Extent {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// The size, by seeking from the current position to the end and back.
Result<Extent> measure(const UploadInput& input) {
  const off_t start = ::lseek(input.fd, 0, SEEK_CUR);
  const off_t end = start < 0 ? -1 : ::lseek(input.fd, 0, SEEK_END);
  if (start < 0 || end < 0 || ::lseek(input.fd, start, SEEK_SET) < 0)
    return std::unexpected(base::fileError("seek", input.path, errno));
  return Extent{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start)};
}

// Reads the window once for its digests, then hands out a body that streams
// the same bytes from the file again.
Result<Payload> windowPayload(const UploadInput& input, std::uint64_t offset, std::uint64_t length,
                              const base::StopRegistry& stop, std::optional<ChecksumAlgorithm> checksum) {
  Payload payload;
  payload.body = stoppableBody(net::fileWindowBody(input.fd, input.path, offset, length), stop);
  PartDigests digests(checksum);
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, std::max<std::uint64_t>(length, 1))));
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, payload.body->read(buffer));
    if (n == 0) break;
    digests.update(std::string_view(buffer.data(), n));
  }
  RETURN_IF_ERROR(payload.body->rewind());
  digests.finishInto(payload);
  setBodyLength(payload, length);
  return payload;
}

}  // namespace

std::uint64_t effectivePartSize(std::uint64_t size, std::uint64_t part_size, int max_parts) {
  const auto limit = static_cast<std::uint64_t>(max_parts);
  if (size / part_size >= limit) return size / limit + 1;
  return part_size;
}

Uploader::Uploader(const Session& session, net::Client& client, base::StopRegistry& stop)
    : session_(&session), client_(&client), stop_(&stop) {}

Result<UploadOutput> Uploader::upload(const UploadInput& input, std::span<const UploadOption> options) {
  if (stop_->stopping()) return std::unexpected(base::stoppedError());
  ASSIGN_OR_RETURN(const UploadOptions settings, resolveOptions(options));
  ASSIGN_OR_RETURN(const Extent extent, measure(input));
  const std::uint64_t part_size = effectivePartSize(extent.size, settings.part_size, settings.max_parts);
  const S3Client s3(*session_, *client_, kUploaderUserAgent);
  const ObjectFields fields = objectFields(settings);

  if (part_size >= extent.size) {
    ASSIGN_OR_RETURN(const Payload payload, windowPayload(input, extent.start, extent.size, *stop_, fields.checksum));
    return putWhole(s3, input.bucket, input.key, payload, fields);
  }
  ASSIGN_OR_RETURN(const auto multipart,
                   MultipartUpload::create(s3, *stop_, input.bucket, input.key, fields, settings.concurrency));
  // Each window is formed only while nothing has failed.
  int number = 1;
  for (std::uint64_t offset = 0; offset < extent.size; offset += part_size, ++number) {
    const std::uint64_t length = std::min(part_size, extent.size - offset);
    const bool queued = multipart->send(
        number, [&input, &stop = *stop_, at = extent.start + offset, length, checksum = fields.checksum] {
          return windowPayload(input, at, length, stop, checksum);
        });
    if (!queued) break;
  }
  return multipart->complete();
}

}  // namespace storage
