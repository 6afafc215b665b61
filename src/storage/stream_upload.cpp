#include "storage/stream_upload.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/aws_error.h"
#include "storage/s3_client.h"
#include "storage/upload_steps.h"

namespace storage {
namespace {

// One part's bytes. Mapped directly rather than taken from the heap: the
// allocator would keep freed 10 MiB blocks for reuse in whichever thread's
// arena freed them, so several uploads side by side could hold more than
// their bound; a mapping is given back whole when the upload ends.
class PartBuffer {
 public:
  static Result<std::unique_ptr<PartBuffer>> make(std::size_t capacity) {
    void* memory =
        ::mmap(nullptr, std::max<std::size_t>(capacity, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
      return std::unexpected(base::makeError(
          "MemoryError", fmt::format("mapping a part buffer of {} bytes: {}", capacity, std::strerror(errno))));
    return std::unique_ptr<PartBuffer>(new PartBuffer(static_cast<char*>(memory), capacity));
  }
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;
  ~PartBuffer() { ::munmap(data_, std::max<std::size_t>(capacity_, 1)); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool full() const { return size_ == capacity_; }
  [[nodiscard]] const char* data() const { return data_; }
  // Copies in as much of bytes as fits; gives the count.
  std::size_t append(std::span<const char> bytes) {
    const std::size_t n = std::min(bytes.size(), capacity_ - size_);
    std::memcpy(data_ + size_, bytes.data(), n);
    size_ += n;
    return n;
  }
  void clear() { size_ = 0; }

 private:
  PartBuffer(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// The part buffers of one upload: at most `limit` exist; take() waits while
// all are out, until one is given back or the pool is woken for good.
class BufferPool {
 public:
  BufferPool(std::size_t limit, std::size_t capacity) : limit_(limit), capacity_(capacity) {}

  // nullopt when woken for good (a failure or the stop: the caller asks why).
  std::optional<Result<std::unique_ptr<PartBuffer>>> take() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return woken_ || !free_.empty() || made_ < limit_; });
    if (woken_) return std::nullopt;
    if (!free_.empty()) {
      std::unique_ptr<PartBuffer> buffer = std::move(free_.back());
      free_.pop_back();
      return Result<std::unique_ptr<PartBuffer>>(std::move(buffer));
    }
    auto made = PartBuffer::make(capacity_);
    if (made) ++made_;
    return made;
  }
  void giveBack(std::unique_ptr<PartBuffer> buffer) {
    buffer->clear();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
    returned_.notify_all();
  }
  // Wakes every take() for good: the stop has begun.
  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    returned_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PartBuffer>> free_;
  std::size_t made_ = 0;
  std::size_t limit_;
  std::size_t capacity_;
  bool woken_ = false;
};

// One part: filled by the writer, then digested by a thread of its own once
// it is full, so the digests of consecutive parts are computed side by side
// while the writer goes on copying the next ones in. The worker that sends
// the part takes its payload once the digests are done. The buffer goes back
// to its pool when the part is let go of (sent, failed or dropped).
//
// A thread that followed the writer and digested the bytes as each piece
// arrived measured slower: woken for each piece, it was placed on the
// writer's processor and took turns with it (bench/bench_stream.py).
class Part : public std::enable_shared_from_this<Part> {
 public:
  Part(std::shared_ptr<BufferPool> pool, std::unique_ptr<PartBuffer> buffer, const base::StopRegistry& stop,
       std::optional<ChecksumAlgorithm> checksum)
      : pool_(std::move(pool)), buffer_(std::move(buffer)), stop_(stop), digests_(checksum) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() {
    if (digester_.joinable()) digester_.join();
    pool_->giveBack(std::move(buffer_));
  }

  // Writer: copies in as much of bytes as fits; gives the count.
  std::size_t append(std::span<const char> bytes) { return buffer_->append(bytes); }
  [[nodiscard]] bool full() const { return buffer_->full(); }
  [[nodiscard]] std::size_t size() const { return buffer_->size(); }
  // Writer: no more bytes come; the digests are begun.
  void seal() {
    digester_ = std::thread([this] { digests_.update(std::string_view(buffer_->data(), buffer_->size())); });
  }

  // After seal(), on the thread that sends the part: waits for the digests.
  // The payload's body keeps the part.
  Payload payload() {
    if (digester_.joinable()) digester_.join();
    Payload payload;
    payload.body = stoppableBody(std::make_shared<Body>(shared_from_this()), stop_);
    digests_.finishInto(payload);
    setBodyLength(payload, size());
    return payload;
  }

 private:
  class Body final : public net::BodySource {
   public:
    explicit Body(std::shared_ptr<Part> part) : part_(std::move(part)) {}
    [[nodiscard]] std::uint64_t size() const override { return part_->size(); }
    Result<std::size_t> read(std::span<char> out) override {
      const std::size_t n = std::min(out.size(), part_->size() - position_);
      std::memcpy(out.data(), part_->buffer_->data() + position_, n);
      position_ += n;
      return n;
    }
    Status rewind() override {
      position_ = 0;
      return base::ok();
    }

   private:
    std::shared_ptr<Part> part_;
    std::size_t position_ = 0;
  };

  std::shared_ptr<BufferPool> pool_;
  std::unique_ptr<PartBuffer> buffer_;
  const base::StopRegistry& stop_;
  PartDigests digests_;   // the digester's while it runs
  std::thread digester_;  // from seal() until the payload is taken
};

[[nodiscard]] base::Error partLimitError(int max_parts, std::uint64_t part_size) {
  return base::makeError("PartLimit",
                         fmt::format("the stream needs more than {} parts of {} bytes, the most one upload may have",
                                     max_parts, part_size));
}

}  // namespace

struct StreamUpload::State {
  State(const Session& session, StreamUploadInput target, net::Client& client, base::StopRegistry& registry)
      : s3(session, client, kUploaderUserAgent), input(std::move(target)), stop(registry) {}

  // Ends the upload with error: what was begun is aborted.
  std::unexpected<base::Error> fail(base::Error error) {
    if (!failure) failure = std::move(error);
    end();
    return std::unexpected(*failure);
  }
  void end() {
    ended = true;
    if (multipart) multipart->abort();
    filling.reset();
  }

  // The payload of the part being filled, sealed; an empty body for a
  // stream of no bytes.
  MultipartUpload::PartSource sealFilling() {
    if (!filling)
      return [this] {
        Payload payload;
        payload.body = stoppableBody(net::stringBody(""), stop);
        PartDigests(options.object.checksum).finishInto(payload);
        return Result<Payload>(std::move(payload));
      };
    filling->seal();
    return [part = std::shared_ptr<Part>(std::move(filling))] { return Result<Payload>(part->payload()); };
  }

  // The full part being filled goes out: more bytes have come after it.
  Status sendFilled() {
    if (next_part >= options.max_parts) {
      base::Error limit = partLimitError(options.max_parts, options.part_size);
      return fail(multipart ? multipartError(multipart->uploadId(), std::move(limit)) : std::move(limit));
    }
    if (!multipart) {
      auto created =
          MultipartUpload::create(s3, stop, input.bucket, input.key, objectFields(options), options.concurrency);
      if (!created) return fail(created.error());
      multipart = std::move(*created);
    }
    const bool queued = multipart->send(next_part, sealFilling());
    if (!queued) return fail(brokenError());
    ++next_part;
    return base::ok();
  }

  // Why the upload cannot go on.
  [[nodiscard]] base::Error brokenError() const {
    if (multipart)
      if (auto error = multipart->failure()) return *error;
    return base::stoppedError();
  }

  S3Client s3;
  StreamUploadInput input;
  base::StopRegistry& stop;
  UploadOptions options;
  std::optional<base::Error> failure;
  bool ended = false;  // finished, failed or aborted
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<Part> filling;  // the part being filled, none before the first byte
  int next_part = 1;              // the number of the part being filled
  std::uint64_t size = 0;
  std::unique_ptr<MultipartUpload> multipart;  // once the first part is full and more bytes come
  base::StopRegistry::Handle wake_on_stop;     // a write waiting for a buffer gives up at the stop
};

StreamUpload::StreamUpload(const Session& session, StreamUploadInput input, std::span<const UploadOption> options,
                           net::Client& client, base::StopRegistry& stop)
    : state_(std::make_unique<State>(session, std::move(input), client, stop)) {
  State& state = *state_;
  auto resolved = resolveOptions(options);
  if (!resolved) {
    state.failure = resolved.error();
    state.ended = true;
    return;
  }
  state.options = std::move(*resolved);
  state.pool = std::make_shared<BufferPool>(static_cast<std::size_t>(streamPartBuffers(state.options.concurrency)),
                                            static_cast<std::size_t>(state.options.part_size));
  auto wake = stop.add([pool = state.pool] { pool->wake(); });
  if (!wake) {
    state.failure = wake.error();
    state.ended = true;
    return;
  }
  state.wake_on_stop = std::move(*wake);
}

StreamUpload::~StreamUpload() { abort(); }

Status StreamUpload::write(std::span<const char> bytes) {
  State& state = *state_;
  if (state.failure) return std::unexpected(*state.failure);
  if (state.ended) return std::unexpected(base::makeError("StreamEnded", "write after the stream upload ended"));
  if (state.stop.stopping()) return state.fail(state.brokenError());
  while (!bytes.empty()) {
    if (state.filling && state.filling->full()) {
      RETURN_IF_ERROR(state.sendFilled());
      continue;
    }
    if (!state.filling) {
      auto taken = state.pool->take();
      if (!taken) return state.fail(state.brokenError());
      if (!*taken) return state.fail(taken->error());
      state.filling = std::make_shared<Part>(state.pool, std::move(**taken), state.stop, state.options.object.checksum);
      // A part failed while this write waited for a buffer.
      if (state.multipart && state.multipart->broken()) return state.fail(state.brokenError());
    }
    const std::size_t n = state.filling->append(bytes);
    bytes = bytes.subspan(n);
    state.size += n;
  }
  return base::ok();
}

Result<UploadOutput> StreamUpload::finish() {
  State& state = *state_;
  if (state.failure) return std::unexpected(*state.failure);
  if (state.ended) return std::unexpected(base::makeError("StreamEnded", "finish after the stream upload ended"));
  if (state.stop.stopping()) return state.fail(state.brokenError());
  if (!state.multipart) {
    state.ended = true;
    auto payload = state.sealFilling()();
    auto put = payload ? putWhole(state.s3, state.input.bucket, state.input.key, *payload, objectFields(state.options))
                       : Result<UploadOutput>(std::unexpected(payload.error()));
    if (!put) state.failure = put.error();
    return put;
  }
  // The last part is never empty: a full part goes out only once a byte after it has arrived.
  if (!state.multipart->send(state.next_part, state.sealFilling())) return state.fail(state.brokenError());
  state.ended = true;
  auto completed = state.multipart->complete();
  state.multipart.reset();
  if (!completed) state.failure = completed.error();
  return completed;
}

void StreamUpload::abort() {
  State& state = *state_;
  if (state.ended) return;
  state.end();
  state.multipart.reset();
}

std::uint64_t StreamUpload::size() const { return state_->size; }

}  // namespace storage
