/*
 * Uploads a real temporary file through storage::Uploader to a fake S3 and checks the requests,
 * their order and the errors. SetUp creates the file, a test sizes it with resize() or fill(), and
 * upload() runs one complete upload with parts of 10 MiB. The callback given to FakeS3 plays S3's
 * side: it delays, refuses, throws, answers with a wrong checksum or starts the stop. Once
 * upload() has returned or thrown, its client and uploader are gone and the recorded requests are
 * final. The tests rely on their order, above all where an abort must come last. The choice of
 * part size is tested without the fixture.
 */
#include "storage/uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/stop.h"
#include "storage/s3_client.h"
#include "support/error_is.h"
#include "support/fake_s3.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::answer;
using testing_support::ErrorIs;
using testing_support::FakeS3;
using testing_support::healthyS3;
using testing_support::kMiB;
using testing_support::partNumber;
using testing_support::Seen;

// Owns one temporary file per test, open from SetUp to TearDown; cases within a test reuse it at
// other sizes.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::SessionSettings settings;
    settings.credentials = {"AKIDEXAMPLE", "secret", ""};
    settings.region = "us-east-1";
    session_.emplace(settings, world_);
    // mkstemp writes the final name over the X's, so this must be a writable array, and path_ is
    // taken after the call.
    char name[] = "/tmp/uploader-test-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  // Runs after a fatal assertion in the test body too, so the file does not stay behind in /tmp.
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A sparse file of the given size: pread gives zeros without using disk.
  void resize(std::uint64_t size) { ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0); }
  // A file whose every 64 KiB block differs, so a window read at the wrong
  // offset has other digests.
  void fill(std::uint64_t size) {
    // Drops what a longer earlier case left, so the file ends exactly where the writes below end.
    resize(0);
    std::string block(64 * 1024, '\0');
    for (std::uint64_t at = 0; at < size; at += block.size()) {
      // The value repeats after 251 blocks, but a part of 10 MiB is 160 blocks, so parts 1, 2 and
      // 3 begin with blocks of 0, 160 and 320 % 251 = 69 and cannot be mistaken for each other.
      std::fill(block.begin(), block.end(), static_cast<char>(at / block.size() % 251));
      // The last block may be short: 10 MiB + 1 takes 160 full blocks and then a single byte.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
      ASSERT_EQ(::pwrite(fd_, block.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
  }
  // The digest headers describe the body that was sent.
  static void expectDigestsOfBody(const Seen& seen) {
    EXPECT_EQ(seen.headers.get("Content-MD5"), seen.digests.md5_base64);
    EXPECT_EQ(seen.headers.get("X-Amz-Content-Sha256"), seen.digests.sha256_hex);
  }

  // The uploader is local, so whatever it does on its way out is over before the caller looks at
  // the requests.
  Result<storage::UploadOutput> upload(FakeS3& s3, const storage::UploadOption& extra = {}) {
    net::Client client(s3);
    storage::Uploader uploader(*session_, client, stop_);
    std::vector<storage::UploadOption> options = {[](storage::UploadOptions& o) { o.part_size = 10 * kMiB; }};
    // The default is an empty function, which must not be passed on. A given one follows the part
    // size, so it comes later in the list.
    if (extra) options.push_back(extra);
    return uploader.upload({"bucket", "owner/repo/20210315-142530.zip", fd_, path_}, options);
  }

  // Real but for the waits between attempts, which are skipped.
  const base::World world_ = [] {
    base::World world = base::realWorld({});
    world.sleep = [](std::chrono::nanoseconds) {};
    return world;
  }();
  std::optional<storage::Session> session_;
  base::StopRegistry stop_;
  int fd_ = -1;
  std::string path_;
};

// The last size equals the part size: a file that fills exactly one part still goes as one
// PutObject, and one byte more is the first case of the next test.
TEST_F(UploaderTest, SmallFilesGoAsOnePutObjectWithExpectFromTwoMiB) {
  constexpr struct {
    std::uint64_t size;
    bool expect;
  } kCases[] = {{0, false}, {2 * kMiB - 1, false}, {2 * kMiB, true}, {10 * kMiB, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    resize(c.size);
    FakeS3 s3(healthyS3);
    ASSERT_TRUE(upload(s3).has_value());
    const auto seen = s3.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // A part would carry its number and upload id in the query, so a URL without one is a plain
    // PutObject.
    EXPECT_THAT(seen[0].url, Not(HasSubstr("?")));
    EXPECT_EQ(seen[0].body_size, c.size);
    // The length is stated for the empty file too, as "0".
    EXPECT_EQ(seen[0].headers.get("Content-Length"), std::to_string(c.size));
    EXPECT_EQ(seen[0].headers.has("Expect"), c.expect);
    expectDigestsOfBody(seen[0]);
    EXPECT_THAT(seen[0].headers.get("User-Agent"), HasSubstr(storage::kUploaderUserAgent));
  }
}

TEST_F(UploaderTest, LargerFilesGoAsPartsCompletedInPartOrder) {
  const struct {
    std::uint64_t size;
    std::vector<std::uint64_t> parts;
  } kCases[] = {{10 * kMiB + 1, {10 * kMiB, 1}}, {25 * kMiB, {10 * kMiB, 10 * kMiB, 5 * kMiB}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // Written with varied bytes, not left sparse: over zeros, the digests of one window would also
    // fit another window of the same length.
    fill(c.size);
    FakeS3 s3([](const Seen& seen) {
      if (seen.method == "PUT" && partNumber(seen.url) == 1)  // part 1 finishes last
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return healthyS3(seen);
    });
    auto out = upload(s3);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->upload_id, "UP-1");
    const auto seen = s3.seen();
    // Creation and completion come on top of the parts, so the 25 MiB file makes five requests.
    ASSERT_EQ(seen.size(), c.parts.size() + 2);
    EXPECT_THAT(seen.front().url, HasSubstr("?uploads"));
    std::vector<std::uint64_t> sizes(c.parts.size());
    // Parts run side by side, so they are sorted by the number in their URL before the sizes are
    // compared. The two assertions keep that number within the vector.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
      const int number = partNumber(seen[i].url);
      ASSERT_GE(number, 1);
      ASSERT_LE(static_cast<std::size_t>(number), sizes.size());
      sizes[static_cast<std::size_t>(number - 1)] = seen[i].body_size;
      // Decided for each part by its own size: the last part of 5 MiB asks with Expect, the one of
      // 1 byte does not.
      EXPECT_EQ(seen[i].headers.has("Expect"), seen[i].body_size >= 2 * kMiB);
      expectDigestsOfBody(seen[i]);
    }
    EXPECT_EQ(sizes, c.parts);
    EXPECT_EQ(seen.back().method, "POST");
    std::string listed;
    static const std::regex part("<PartNumber>([0-9]+)</PartNumber>");
    for (std::sregex_iterator it(seen.back().body.begin(), seen.back().body.end(), part), done; it != done; ++it)
      listed += (*it)[1].str() + ",";
    // S3 requires the list in ascending part order, and the delay on part 1 would show a list kept
    // in order of completion.
    EXPECT_EQ(listed, c.parts.size() == 2 ? "1,2," : "1,2,3,") << seen.back().body;
  }
}

TEST_F(UploaderTest, MetadataGoesWithThePutOrTheCreateOnly) {
  const storage::UploadOption commit = [](storage::UploadOptions& o) { o.metadata = {{"commit", "0a1b"}}; };
  // One size for each form: 10 bytes go as a PutObject, 10 MiB + 1 as a creation, two parts and a
  // completion.
  for (const std::uint64_t size : {std::uint64_t{10}, 10 * kMiB + 1}) {
    SCOPED_TRACE(size);
    resize(size);
    FakeS3 s3(healthyS3);
    ASSERT_TRUE(upload(s3, commit).has_value());
    for (const Seen& seen : s3.seen()) {
      // A part number of 0 means a PUT of the whole object. Parts and the completion must come
      // without the metadata, which the empty string stands for here.
      const bool carries = seen.method == "PUT" ? partNumber(seen.url) == 0 : seen.url.ends_with("?uploads");
      EXPECT_EQ(seen.headers.get("x-amz-meta-commit"), carries ? "0a1b" : "") << seen.method << " " << seen.url;
    }
  }
}

TEST_F(UploaderTest, FailedPartStopsTheQueueAndAbortsOnceAfterWorkersFinish) {
  resize(200 * kMiB);  // 20 parts; far more than the workers and the queue hold
  FakeS3 s3([&](const Seen& seen) {
    if (seen.method == "PUT" && seen.url.find("uploadId=") != std::string::npos && partNumber(seen.url) == 2)
      return answer(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
    return healthyS3(seen);
  });
  auto out = upload(s3);
  ASSERT_FALSE(out.has_value());
  // Compared from the start of the text, so the upload id and the cause must directly follow the
  // message while the end is left open.
  EXPECT_EQ(
      out.error().text().rfind(
          "MultipartUpload: upload multipart failed\n\tupload id: UP-1\ncaused by: AccessDenied: Access Denied", 0),
      0u)
      << out.error().text();
  const auto seen = s3.seen();
  const auto aborts = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "DELETE"; });
  // Several workers may be busy when part 2 fails, yet the abort must be sent once for the whole
  // upload.
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(seen.back().method, "DELETE");  // after every part in flight
  const auto parts = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "PUT"; });
  EXPECT_LT(parts, 20);  // queued windows were dropped, no further window formed
  // A POST with "uploadId=" is the completion; the creation is a POST too, but its URL has no id
  // yet.
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
    return s.method == "POST" && s.url.find("uploadId=") != std::string::npos;
  }));
}

// An exception while a part is sent (say, memory running out) must not end
// the process from a worker: the upload stops, is aborted, and the exception
// reaches the caller, whose scratch clean-up then runs.
TEST_F(UploaderTest, ExceptionInAPartIsAbortedAndThrownToTheCaller) {
  resize(200 * kMiB);
  FakeS3 s3([](const Seen& seen) {
    // Thrown from inside the fake while it handles part 2, so it surfaces in the thread that was
    // sending the part.
    if (seen.method == "PUT" && partNumber(seen.url) == 2) throw std::runtime_error("out of memory");
    return healthyS3(seen);
  });
  // The exception must arrive with its own type, not turned into an error result. The fake lives
  // outside the call, so its record can still be read.
  EXPECT_THROW((void)upload(s3), std::runtime_error);
  const auto seen = s3.seen();
  // The unwinding must not skip the abort, nor send it a second time.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "DELETE"; }), 1);
  EXPECT_EQ(seen.back().method, "DELETE");
  EXPECT_LT(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "PUT"; }), 20);
}

TEST_F(UploaderTest, FailedCompleteIsAbortedAndNamesTheUploadId) {
  // Two parts, both accepted: the upload fails at the very last request, when all the data is
  // already stored.
  resize(10 * kMiB + 1);
  FakeS3 s3([](const Seen& seen) {
    if (seen.method == "POST" && seen.url.find("uploadId=") != std::string::npos)
      return answer(400,
                    "<Error><Code>InvalidPart</Code><Message>One or more parts could not be found.</Message></Error>");
    return healthyS3(seen);
  });
  auto out = upload(s3);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out, ErrorIs("AwsError", "upload id: UP-1\ncaused by: InvalidPart"));
  // Without a completion the stored parts would stay in the bucket under the open upload, so the
  // abort is still due.
  EXPECT_EQ(s3.seen().back().method, "DELETE");
}

TEST_F(UploaderTest, FailedCreateIsReturnedUnchangedWithNothingToAbort) {
  resize(10 * kMiB + 1);
  FakeS3 s3([](const Seen&) {
    return answer(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  });
  auto out = upload(s3);
  ASSERT_FALSE(out.has_value());
  // The text starts with S3's own error, with no multipart message around it, as there is no
  // upload id to report yet.
  EXPECT_EQ(out.error().text().rfind("AccessDenied: Access Denied\n\tstatus code: 403", 0), 0u) << out.error().text();
  // One request in all, so the refused creation was neither tried again nor followed by an abort.
  EXPECT_EQ(s3.seen().size(), 1u);
}

// The process ends once the stop returns, so the abort must have been sent by then.
TEST_F(UploaderTest, StopWhileTheUploadIsBeingCreatedAbortsItBeforeTheStopEnds) {
  resize(10 * kMiB + 1);
  std::atomic<bool> stop_ended = false;
  std::vector<Seen> seen_by_then;
  // Any value but the expected 0, so a stop that never ran cannot pass for one that left nothing
  // running.
  std::size_t still_running = 99;
  std::thread stopper;
  // The callback is made before s3 is complete, so the stopping thread reaches the fake through
  // this pointer, set before the upload starts.
  FakeS3* fake = nullptr;
  FakeS3 s3([&](const Seen& seen) {
    if (seen.method == "POST" && seen.url.find("?uploads") != std::string::npos) {
      // S3 has created the upload; the stop begins before its answer arrives.
      stopper = std::thread([&] {
        still_running = stop_.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        // Copied right after the stop returns: an abort sent later would be missing here, as it
        // would be from a process that had already ended.
        seen_by_then = fake->seen();
        stop_ended = true;
      });
      while (!stop_.stopping()) std::this_thread::yield();
      // Holds back the answer with the upload id for up to 200 ms. A stop that does not wait for
      // the upload ends in that time, with no abort in its record; one that waits lets the time
      // run out, and the id then arrives and can be aborted.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!stop_ended && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    return healthyS3(seen);
  });
  fake = &s3;
  const auto out = upload(s3);
  // The values the stopping thread wrote are plain variables, so they may be read only after this
  // join.
  stopper.join();
  const auto aborted = std::count_if(seen_by_then.begin(), seen_by_then.end(), [](const Seen& s) {
    return s.method == "DELETE" && s.url.find("uploadId=UP-1") != std::string::npos;
  });
  const auto parts =
      std::count_if(seen_by_then.begin(), seen_by_then.end(), [](const Seen& s) { return s.method == "PUT"; });
  ASSERT_FALSE(out.has_value());
  // Fatal when null, because the next line dereferences the cause.
  ASSERT_NE(out.error().cause(), nullptr) << out.error().text();
  EXPECT_TRUE(base::isStopped(*out.error().cause())) << out.error().text();
  EXPECT_EQ(aborted, 1);
  // The stop came before the upload id was known, so no part may follow the creation.
  EXPECT_EQ(parts, 0);
  EXPECT_EQ(still_running, 0u);
}

// From 10000 * kPart on, the expected size is the file size / 10000 + 1. The added byte makes up
// for the division rounding down and keeps the count within the limit: 104857600000 bytes give
// parts of 10485761, and twice that gives 20971521.
TEST(UploaderPartSize, GrowsOnlyWhenTenThousandPartsWouldNotSuffice) {
  constexpr std::uint64_t kPart = 10 * kMiB;
  EXPECT_EQ(storage::effectivePartSize(kPart * 9999, kPart, 10000), kPart);
  EXPECT_EQ(storage::effectivePartSize(kPart * 10000 - 1, kPart, 10000), kPart);
  EXPECT_EQ(storage::effectivePartSize(kPart * 10000, kPart, 10000), kPart + 1);
  EXPECT_EQ(storage::effectivePartSize(kPart * 20000, kPart, 10000), 2 * kPart + 1);
}

}  // namespace

namespace {

std::string fileBytes(int fd, std::uint64_t size) {
  std::string bytes(size, '\0');
  // pread leaves the file offset alone, and a file shorter than `size` fails the comparison.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
  return bytes;
}

void setChecksum(storage::UploadOptions& options, storage::ChecksumAlgorithm algorithm) {
  options.object.checksum = algorithm;
}

// Each part carries its own checksum, and the completion the parts' ones and
// (for the CRCs) the whole file's: parts 1 and 3 finish out of order, so the
// object's value must come from the parts in part order.
TEST_F(UploaderTest, ChecksumsGoWithEveryPartAndTheCompletion) {
  using storage::ChecksumAlgorithm;
  // Parts of 10 MiB, 10 MiB and 5 MiB + 3 bytes: combining CRCs needs the length of the part that
  // is appended, so a last part taken for a full one gives a wrong result.
  const std::uint64_t size = 25 * kMiB + 3;
  fill(size);
  const std::string bytes = fileBytes(fd_, size);
  for (const ChecksumAlgorithm algorithm :
       {ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Crc64Nvme, ChecksumAlgorithm::Sha256}) {
    const std::string header = storage::checksumHeader(algorithm);
    SCOPED_TRACE(header);
    FakeS3 s3([](const Seen& seen) {
      if (seen.method == "PUT" && partNumber(seen.url) == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return healthyS3(seen);
    });
    auto out = upload(s3, [algorithm](storage::UploadOptions& o) { setChecksum(o, algorithm); });
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const auto seen = s3.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front().headers.get("x-amz-checksum-algorithm"), storage::checksumName(algorithm));
    std::vector<storage::Checksum> parts(3);
    for (std::size_t i = 1; i <= 3; ++i) {
      const auto number = static_cast<std::size_t>(partNumber(seen[i].url));
      ASSERT_TRUE(number >= 1 && number <= 3);
      // The same cut as the upload makes, taken from the file's bytes; substr shortens part 3 to
      // what is left.
      const auto part = std::string_view(bytes).substr((number - 1) * 10 * kMiB, 10 * kMiB);
      parts[number - 1] = storage::checksumOf(algorithm, part);
      EXPECT_EQ(seen[i].headers.get(header), parts[number - 1].base64());
      EXPECT_EQ(seen[i].headers.get("x-amz-sdk-checksum-algorithm"), storage::checksumName(algorithm));
    }
    const Seen& complete = seen.back();
    // The body must list the checksum of each part, whatever order the parts finished in.
    for (const auto& part : parts) EXPECT_NE(complete.body.find(part.base64()), std::string::npos);
    // A SHA-256 of the file cannot be derived from those of its parts, so the completion declares
    // a composite and sends no value for the whole object.
    if (algorithm == ChecksumAlgorithm::Sha256) {
      EXPECT_EQ(complete.headers.get("x-amz-checksum-type"), "COMPOSITE");
      EXPECT_FALSE(complete.headers.has(header));
    } else {
      EXPECT_EQ(complete.headers.get("x-amz-checksum-type"), "FULL_OBJECT");
      // The expected value is computed over the file in one go, which checks the uploader's value
      // independently of any combining.
      EXPECT_EQ(complete.headers.get(header), storage::checksumOf(algorithm, bytes).base64());
    }
  }
}

// S3 naming another checksum than ours: the put object is deleted, the
// multipart upload aborted, a completed one's object deleted.
TEST_F(UploaderTest, AnotherChecksumInTheAnswerFailsAndRemovesWhatWasStored) {
  // Makes a fake that spoils the answer to one kind of request. An empty query selects URLs
  // without "?", the plain PutObject. The views are kept in the returned callback, so the
  // arguments must outlive it, as the literals below do.
  const auto wrong = [](std::string_view method, std::string_view query) {
    return [method, query](const Seen& seen) {
      // Starts from the healthy answer, so the request looks successful and the checksum alone can
      // make the upload fail.
      net::Response response = healthyS3(seen);
      const bool hit = seen.method == method && (query.empty() ? seen.url.find('?') == std::string::npos
                                                               : seen.url.find(query) != std::string::npos);
      if (!hit) return response;
      // The completion names its checksum in the XML body, the PUT requests in a header, so each
      // is spoiled where it is read.
      if (method == "POST")
        response.body =
            "<CompleteMultipartUploadResult><ChecksumCRC32C>AAAAAA==</ChecksumCRC32C>"
            "</CompleteMultipartUploadResult>";
      else
        response.headers.set("x-amz-checksum-crc32c", "AAAAAA==");
      return response;
    };
  };
  // 15 MiB makes two parts, so there is a part 2 to spoil. What has to be removed depends on how
  // far the upload got: an object after the PutObject or the completion, an open upload after a
  // part.
  const struct {
    std::string_view what;
    std::uint64_t size;
    FakeS3::Answer answer;
    std::string_view last;  // the request that removes what was stored
  } kCases[] = {
      {"put", 100, wrong("PUT", ""), "DELETE https://bucket.s3.amazonaws.com/owner/repo/20210315-142530.zip"},
      {"part", 15 * kMiB, wrong("PUT", "partNumber=2"),
       "DELETE https://bucket.s3.amazonaws.com/owner/repo/20210315-142530.zip?uploadId=UP-1"},
      {"completion", 15 * kMiB, wrong("POST", "uploadId="),
       "DELETE https://bucket.s3.amazonaws.com/owner/repo/20210315-142530.zip"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fill(c.size);
    FakeS3 s3(c.answer);
    auto out = upload(s3, [](storage::UploadOptions& o) { setChecksum(o, storage::ChecksumAlgorithm::Crc32c); });
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().text().find("ChecksumMismatch: "), std::string::npos) << out.error().text();
    const auto seen = s3.seen();
    // The whole URL is compared, since deleting the object and aborting the upload differ just in
    // the query.
    EXPECT_EQ(seen.back().method + " " + seen.back().url, c.last);
    // One removal per case: once completed, the upload no longer exists, so an abort besides the
    // deletion would have nothing to act on.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "DELETE"; }), 1);
  }
}

}  // namespace
