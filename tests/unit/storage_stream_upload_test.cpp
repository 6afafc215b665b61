/*
 * Streams generated bytes through storage::StreamUpload into a fake S3, then checks both the
 * returned result and the requests that the fake recorded. The fixture keeps the session, the stop
 * registry and a world whose sleep does nothing; its stream() helper writes the bytes in pieces
 * and calls finish(). Tests about blocking, stopping or leaving without finish() build the upload
 * themselves. The callback given to FakeS3 decides how S3 behaves: it can delay, hold or refuse a
 * request. The recorded requests are checked after the upload has gone out of scope, because its
 * end may still send an abort.
 */
#include "storage/stream_upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/stop.h"
#include "support/fake_s3.h"

namespace {

using testing_support::answer;
using testing_support::countOf;
using testing_support::FakeS3;
using testing_support::healthyS3;
using testing_support::isCompletion;
using testing_support::isPart;
using testing_support::kMiB;
using testing_support::partNumber;
using testing_support::Seen;

// 5 * 1048576 = 5242880 bytes, the figure that the part limit message further down spells out, so
// the two must change together. It is also the smallest size S3 accepts for a part that is not the
// last.
constexpr std::uint64_t kPart = 5 * kMiB;

// Bytes that differ from offset to offset, so a part cut or sent in the wrong
// place has other digests.
std::string streamBytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  // The seed is fixed, so a failure can be repeated, and it must not be zero: the shifts and xors
  // below would keep a zero state at zero for good.
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The code goes into the XML unescaped, so it must be plain text. The upload's error then reads as
// the code, a colon and "refused", which the expected texts below rely on.
net::Response refused(const char* code) {
  return answer(403, std::string("<Error><Code>") + code + "</Code><Message>refused</Message></Error>");
}

// Googletest builds a new fixture for each test, so a stop requested in one test does not reach
// the next.
class StreamUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::SessionSettings settings;
    settings.credentials = {"AKIDEXAMPLE", "secret", ""};
    settings.region = "us-east-1";
    session_.emplace(settings, world_);
  }

  // Writes bytes in pieces of `piece` bytes, then finishes; gives the first
  // failure of either.
  Result<storage::UploadOutput> stream(FakeS3& s3, std::string_view bytes, std::size_t piece,
                                       std::vector<storage::UploadOption> options = {}) {
    // The client is declared before the upload and so outlives it: an upload left without finish()
    // sends its abort from its destructor.
    net::Client client(s3);
    // Placed in front of the caller's options, so one of theirs that sets part_size still comes
    // after this default.
    options.insert(options.begin(), [](storage::UploadOptions& o) { o.part_size = kPart; });
    storage::StreamUpload upload(*session_, {"bucket", "owner/repo/20210315-142530.zip"}, options, client, stop_);
    // The piece must be at least 1 or the loop would not advance; substr shortens the last one. An
    // empty stream makes no write at all and goes straight to finish(). A failed write returns
    // here, which leaves the abort to the upload's destructor.
    for (std::size_t at = 0; at < bytes.size(); at += piece) RETURN_IF_ERROR(upload.write(bytes.substr(at, piece)));
    EXPECT_EQ(upload.size(), bytes.size());
    return upload.finish();
  }

  // Real but for the waits between attempts, which are skipped.
  const base::World world_ = [] {
    base::World world = base::realWorld({});
    world.sleep = [](std::chrono::nanoseconds) {};
    return world;
  }();
  base::StopRegistry stop_;
  std::optional<storage::Session> session_;
};

// The sizes sit on both sides of the part boundary. A stream of exactly one part must still go as
// a PutObject, so a full buffer alone may not begin a multipart upload; one more byte makes it two
// parts.
TEST_F(StreamUploadTest, TakesTheFormsOfTheFileUploadForEachSizeAndCut) {
  const struct {
    std::uint64_t size;
    std::vector<std::uint64_t> parts;  // empty: one PutObject
  } kCases[] = {{0, {}},
                {1, {}},
                {kPart, {}},
                {kPart + 1, {kPart, 1}},
                {2 * kPart, {kPart, kPart}},
                {2 * kPart + kPart / 2, {kPart, kPart, kPart / 2}}};
  const storage::UploadOption commit = [](storage::UploadOptions& o) { o.metadata = {{"commit", "0a1b"}}; };
  for (const auto& c : kCases) {
    const std::string bytes = streamBytes(c.size);
    // Neither 1 MiB + 7 nor 4093 divides the part size, so some writes have to be split between
    // two parts: five pieces of 1 MiB + 7 end 35 bytes past the first part.
    for (const std::size_t piece : {std::max<std::size_t>(bytes.size(), 1), std::size_t{kMiB + 7}, std::size_t{4093}}) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << piece);
      FakeS3 s3([](const Seen& seen) {
        if (isPart(seen) && partNumber(seen.url) == 1)  // part 1 finishes last
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return healthyS3(seen);
      });
      auto out = stream(s3, bytes, piece, {commit});
      ASSERT_TRUE(out.has_value()) << out.error().text();
      const auto seen = s3.seen();
      for (const Seen& request : seen) {
        // An empty PUT stays in the check, since the stream of zero bytes sends one and its
        // digests must be those of an empty body.
        if (request.body_size == 0 && request.method != "PUT") continue;
        EXPECT_EQ(request.headers.get("Content-MD5"), request.digests.md5_base64) << request.url;
        EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), request.digests.sha256_hex) << request.url;
        // The limit applies to the body of the single request: the last part of 2.5 MiB asks with
        // Expect, the last part of 1 byte does not.
        EXPECT_EQ(request.headers.has("Expect"), request.body_size >= 2 * kMiB) << request.url;
        // Metadata belongs to the object, so it travels with the PutObject (a PUT without a part
        // number) or the creation, and must be absent from parts and completion.
        const bool carries = request.method == "PUT" ? partNumber(request.url) == 0 : request.url.ends_with("?uploads");
        EXPECT_EQ(request.headers.get("x-amz-meta-commit"), carries ? "0a1b" : "") << request.url;
      }
      if (c.parts.empty()) {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "PUT");
        EXPECT_EQ(seen[0].digests.sha256_hex, base::sha256Hex(bytes));
        EXPECT_EQ(out->upload_id, "");
        continue;
      }
      // One creation, the parts and one completion, so three parts make five requests. An extra or
      // repeated request fails here.
      ASSERT_EQ(seen.size(), c.parts.size() + 2);
      EXPECT_TRUE(seen.front().url.ends_with("?uploads"));
      EXPECT_TRUE(isCompletion(seen.back()));
      EXPECT_EQ(out->upload_id, "UP-1");
      // Each part holds the bytes of its place in the stream.
      std::vector<std::uint64_t> sizes(c.parts.size());
      // The requests between the first and the last are the parts in the order S3 saw them, which
      // need not be part order. The number in the URL picks the slot, and is checked before it is
      // used as an index.
      for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        const auto number = static_cast<std::size_t>(partNumber(seen[i].url));
        ASSERT_TRUE(number >= 1 && number <= sizes.size()) << seen[i].url;
        sizes[number - 1] = seen[i].body_size;
        // Parts before the last are all kPart long, so part 3 starts at 2 * 5242880 = 10485760.
        EXPECT_EQ(seen[i].digests.sha256_hex,
                  base::sha256Hex(std::string_view(bytes).substr((number - 1) * kPart, seen[i].body_size)));
      }
      EXPECT_EQ(sizes, c.parts);
      std::string listed;
      static const std::regex listed_part("<PartNumber>([0-9]+)</PartNumber>");
      // The iterators point into the body held by the local copy `seen`, which outlives the loop.
      // A default-constructed iterator marks the end.
      for (std::sregex_iterator it(seen.back().body.begin(), seen.back().body.end(), listed_part), done; it != done;
           ++it)
        listed += (*it)[1].str() + ",";
      // Part 1 was answered last, so a list built in order of arrival would not begin with 1.
      EXPECT_EQ(listed, c.parts.size() == 2 ? "1,2," : "1,2,3,");
    }
  }
}

// S3 holds every part until released; the writer must stop taking bytes once
// the parts in flight and the one being filled use every buffer.
TEST_F(StreamUploadTest, WritesWaitWhileEveryPartBufferIsTaken) {
  // Guards `released` and both counters, which the fake's callback changes from the threads that
  // send parts.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int in_flight = 0, most_in_flight = 0;
  FakeS3 s3([&](const Seen& seen) {
    if (isPart(seen)) {
      std::unique_lock lock(mutex);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      // Waiting gives up the mutex, so a further part can come in and be counted while this one is
      // held.
      changed.wait(lock, [&] { return released; });
      --in_flight;
    }
    return healthyS3(seen);
  });
  constexpr int kConcurrency = 2;
  // 40 MiB, more than the buffers hold, so the writer has to block before it reaches the end.
  const std::string bytes = streamBytes(8 * kPart);
  std::atomic<std::uint64_t> taken = 0;
  // Starts as a failure: if a write fails, the writer returns without setting it and the check
  // after the join reports that.
  Result<storage::UploadOutput> out = std::unexpected(base::makeError("Test", "not run"));
  std::thread writer([&] {
    net::Client client(s3);
    const storage::UploadOption options[] = {[](storage::UploadOptions& o) {
      o.part_size = kPart;
      o.concurrency = kConcurrency;
    }};
    storage::StreamUpload upload(*session_, {"bucket", "key"}, options, client, stop_);
    for (std::size_t at = 0; at < bytes.size(); at += kMiB) {
      if (!upload.write(std::string_view(bytes).substr(at, kMiB))) return;
      // Raised after the write has returned, so a blocked write does not count. Stream and parts
      // are whole numbers of MiB, so the count can meet the bound exactly.
      taken = at + kMiB;
    }
    out = upload.finish();
  });
  const std::uint64_t bound = storage::streamPartBuffers(kConcurrency) * kPart;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up after ten seconds, so an upload that blocks too early fails the comparison below
  // instead of hanging the test.
  while (taken < bound && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Time for a writer that does not block to run past the bound; without it the equality could
  // hold by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(taken, bound);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that no waiting part misses the change. It stays true, so the
    // remaining parts pass without waiting.
    released = true;
  }
  changed.notify_all();
  writer.join();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The peak must equal the limit: a higher one breaks the setting, a lower one means that parts
  // were not sent side by side.
  EXPECT_EQ(most_in_flight, kConcurrency);
  EXPECT_EQ(countOf(s3.seen(), isPart), 8);
}

TEST_F(StreamUploadTest, AFailureAbortsWhatWasBegunAndCompletesNothing) {
  // `aborts` is 1 where a multipart upload had been created and 0 where the creation or the lone
  // PutObject was refused. The limit case needs a third part for its last byte, 2 * 5242880 + 1,
  // while two are allowed.
  const struct {
    const char* name;
    std::uint64_t size;
    int max_parts;
    FakeS3::Answer s3;
    std::string error_start;
    long aborts;
  } kCases[] = {
      {"part 2 refused", 6 * kPart, 10000,
       [](const Seen& seen) {
         return isPart(seen) && partNumber(seen.url) == 2 ? refused("AccessDenied") : healthyS3(seen);
       },
       "MultipartUpload: upload multipart failed\n\tupload id: UP-1\ncaused by: AccessDenied: refused", 1},
      {"creation refused", kPart + 1, 10000,
       [](const Seen& seen) { return seen.url.ends_with("?uploads") ? refused("AccessDenied") : healthyS3(seen); },
       "AccessDenied: refused\n\tstatus code: 403", 0},
      {"completion refused", kPart + 1, 10000,
       [](const Seen& seen) { return isCompletion(seen) ? refused("InvalidPart") : healthyS3(seen); },
       "MultipartUpload: upload multipart failed\n\tupload id: UP-1\ncaused by: InvalidPart", 1},
      {"one byte past the part limit", 2 * kPart + 1, 2, healthyS3,
       "MultipartUpload: upload multipart failed\n\tupload id: UP-1\ncaused by: the stream needs more than 2 "
       "parts of 5242880 bytes",
       1},
      {"the small stream refused", 10, 10000, [](const Seen&) { return refused("AccessDenied"); },
       "AccessDenied: refused", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeS3 s3(c.s3);
    const int max_parts = c.max_parts;
    auto out =
        stream(s3, streamBytes(c.size), kMiB, {[max_parts](storage::UploadOptions& o) { o.max_parts = max_parts; }});
    ASSERT_FALSE(out.has_value());
    // rfind from position 0 can match just at the start, so this tests a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(out.error().text().rfind(c.error_start, 0), 0u) << out.error().text();
    const auto seen = s3.seen();
    const auto aborts = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "DELETE"; });
    EXPECT_EQ(aborts, c.aborts);
    // S3 may keep a part that arrives while the upload is being aborted, so the abort has to come
    // last.
    if (c.aborts > 0) {
      EXPECT_EQ(seen.back().method, "DELETE");  // after every part in flight
    }
    // The refused completion was itself sent, so that case is left out. The string_view makes this
    // compare text, not pointers.
    if (std::string_view(c.name) != "completion refused") {
      EXPECT_EQ(countOf(seen, isCompletion), 0);
    }
  }
}

TEST_F(StreamUploadTest, LeavingWithoutFinishAbortsTheMultipartUploadOnly) {
  // 1024 bytes stay in the buffer and nothing is sent; 2 * kPart + 1 bytes fill two parts, so an
  // upload has been created.
  for (const std::uint64_t size : {std::uint64_t{1024}, 2 * kPart + 1}) {
    SCOPED_TRACE(size);
    FakeS3 s3(healthyS3);
    {
      // The inner block ends the upload before the requests are read, as its destructor sends the
      // abort under test.
      net::Client client(s3);
      const storage::UploadOption options[] = {[](storage::UploadOptions& o) { o.part_size = kPart; }};
      storage::StreamUpload upload(*session_, {"bucket", "key"}, options, client, stop_);
      ASSERT_TRUE(upload.write(streamBytes(size)).has_value());
    }
    const auto seen = s3.seen();
    if (size < kPart) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(countOf(seen, isPart), 2);  // the full parts; the byte after them is dropped
    EXPECT_EQ(countOf(seen, isCompletion), 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "DELETE");
  }
}

// The writer waits for a buffer while S3 holds every part; the stop must
// wake it, fail it, and abort the upload itself.
TEST_F(StreamUploadTest, TheStopFailsAWaitingWriteAndAbortsTheUpload) {
  // Parts are held until the stop begins, then answered, so the fake itself cannot keep the stop
  // from ending.
  FakeS3 s3([&](const Seen& seen) {
    if (isPart(seen))
      while (!stop_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return healthyS3(seen);
  });
  std::atomic<bool> waiting = false;
  std::optional<base::Error> failure;
  std::thread writer([&] {
    net::Client client(s3);
    const storage::UploadOption options[] = {[](storage::UploadOptions& o) {
      o.part_size = kPart;
      o.concurrency = 1;
    }};
    storage::StreamUpload upload(*session_, {"bucket", "key"}, options, client, stop_);
    const std::string bytes = streamBytes(10 * kPart);
    for (std::size_t at = 0; at < bytes.size(); at += kMiB) {
      // With one part in flight and one full, ten writes of 1 MiB fit. The flag goes up before the
      // eleventh, the one expected to block.
      if (at >= 2 * kPart) waiting = true;  // both buffers are taken from here on
      if (auto wrote = upload.write(std::string_view(bytes).substr(at, kMiB)); !wrote) {
        failure = wrote.error();
        // Leaving here destroys the upload without finish(), while the stop may be aborting it
        // too.
        return;
      }
    }
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Lets the writer get from raising the flag into the wait inside write().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stop_.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)), 0u);
  writer.join();
  ASSERT_TRUE(failure.has_value());
  // The write fails either while it waits for a buffer or through the part
  // the stop broke off, whichever comes first; the stop is the cause either way.
  bool stopped = false;
  // Starts at the cause, not at the failure itself: the stop has to be found beneath the error
  // that write() reports.
  for (const base::Error* e = failure->cause(); e != nullptr && !stopped; e = e->cause()) stopped = base::isStopped(*e);
  EXPECT_TRUE(stopped) << failure->text();
  const auto seen = s3.seen();
  // Exactly one, though both the stop and the upload's own end have reason to abort.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "DELETE"; }), 1);
  EXPECT_EQ(countOf(seen, isCompletion), 0);
}

}  // namespace

namespace {

// Streamed in pieces that straddle the part boundaries, each part still
// carries the checksum of its own bytes and the completion the whole's; a
// stream that fits one part carries it on its PutObject.
TEST_F(StreamUploadTest, ChecksumsAreComputedAsTheBytesPass) {
  using storage::ChecksumAlgorithm;
  // The two kinds differ at completion: the CRC of the whole can be combined from those of the
  // parts, a SHA-256 cannot.
  for (const ChecksumAlgorithm algorithm : {ChecksumAlgorithm::Crc64Nvme, ChecksumAlgorithm::Sha256}) {
    const std::string header = storage::checksumHeader(algorithm);
    for (const std::uint64_t size : {kPart - 3, 2 * kPart + kPart / 2}) {
      SCOPED_TRACE(testing::Message() << header << ", " << size << " bytes");
      const std::string bytes = streamBytes(size);
      FakeS3 s3(healthyS3);
      // 1280 pieces of 4093 bytes make 5239040, so the next piece gives 3840 bytes to part 1 and
      // 253 to part 2, and the running checksum must switch in the middle of it.
      auto out = stream(s3, bytes, 4093, {[algorithm](storage::UploadOptions& o) { o.object.checksum = algorithm; }});
      ASSERT_TRUE(out.has_value()) << out.error().text();
      const auto seen = s3.seen();
      if (size < kPart) {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].headers.get(header), storage::checksumOf(algorithm, bytes).base64());
        continue;
      }
      ASSERT_EQ(seen.size(), 5u);
      for (std::size_t i = 1; i <= 3; ++i) {
        const auto number = static_cast<std::size_t>(partNumber(seen[i].url));
        // Asks for a full part; substr cuts the last one to the 2.5 MiB that are left.
        const auto part = std::string_view(bytes).substr((number - 1) * kPart, kPart);
        EXPECT_EQ(seen[i].headers.get(header), storage::checksumOf(algorithm, part).base64()) << number;
      }
      // Compared with a checksum taken over all the bytes at once, which shows that the value
      // gathered along the way covers the whole stream.
      if (algorithm == ChecksumAlgorithm::Crc64Nvme)
        EXPECT_EQ(seen.back().headers.get(header), storage::checksumOf(algorithm, bytes).base64());
      else
        EXPECT_EQ(seen.back().headers.get("x-amz-checksum-type"), "COMPOSITE");
    }
  }
}

}  // namespace
