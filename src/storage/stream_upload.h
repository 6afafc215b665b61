// The upload of a stream: bytes pushed as they arrive (from a download, say)
// are stored as one S3 object without ever being held whole, written to a
// file, or read twice.
//
//   storage::StreamUpload upload(session, {bucket, key}, options, client, stop);  // nothing sent yet
//   for each chunk that arrives:
//     if (auto wrote = upload.write(chunk); !wrote) return wrote.error();  // the upload is aborted
//   ASSIGN_OR_RETURN(storage::UploadOutput stored, upload.finish());
//   // Leaving without finish() (an error, a broken source) aborts it, as abort() does.
//
// The bytes are cut into parts of the options' part size as they arrive;
// each part's digests (Content-MD5, the payload hash) are computed once over
// the part in memory as soon as it is full, by a thread of the part's own, so
// the writer only copies and consecutive parts are digested side by side.
// The bytes are never read again from their source. A stream that ends within its first part (exactly one
// part's size included) is stored by one PutObject at finish(). A longer one
// becomes a multipart upload, created once the first part is full and more
// bytes arrive; each part is sent as soon as it is full and the next byte
// has arrived, by `concurrency` workers, and finish() sends the last part and
// completes the upload. A refused part is retried from memory by the S3
// client's retry policy.
//
// Memory: at most kStreamPartBuffers(concurrency) part buffers of the part
// size exist at once (the parts in flight and the one being filled; with the
// defaults of the archive upload, 6 x 10 MiB), allocated as they are first
// needed and given back at the end. write() blocks while they are all taken
// (back-pressure on the source), until a part has been sent.
//
// Failures: write() returns the failure that ends the upload (a part refused
// after its retries, the creation refused, the stop, or more than max_parts
// parts: "PartLimit"), aborting what was begun before it returns; later calls
// return the same failure. Nothing is ever completed from a partial stream:
// only finish() completes, and every other way out aborts. Once the stop has
// begun no more body bytes are sent, write() fails with base::stoppedError()
// (as the cause of a multipart upload's error) and the stop aborts the open
// upload.
//
// One thread drives an upload (write, finish, abort); the parts are sent on
// the upload's own workers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/stop.h"
#include "storage/session.h"
#include "storage/uploader.h"

namespace storage {

struct StreamUploadInput {
  std::string bucket;
  std::string key;
};

// The part buffers a stream upload may hold at once: one per worker and the
// one being filled.
[[nodiscard]] constexpr int streamPartBuffers(int concurrency) { return concurrency + 1; }

class StreamUpload {
 public:
  // Sends nothing yet. Makes its own S3 client from the session and client,
  // with the uploader's User-Agent token; session, client and stop must
  // outlive the upload.
  StreamUpload(const Session& session, StreamUploadInput input, std::span<const UploadOption> options,
               net::Client& client, base::StopRegistry& stop);
  StreamUpload(const StreamUpload&) = delete;
  StreamUpload& operator=(const StreamUpload&) = delete;
  // Aborts the upload unless finish() was called.
  ~StreamUpload();

  // Takes the next bytes of the stream; blocks while every part buffer is
  // taken.
  Status write(std::span<const char> bytes);
  // The stream has ended: stores it and gives what S3 answered. Called once.
  Result<UploadOutput> finish();
  // The stream is given up: waits for the parts in flight and aborts the
  // multipart upload, if one was begun. Nothing more is sent.
  void abort();

  // The bytes taken so far.
  [[nodiscard]] std::uint64_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace storage
