// The SQS client: a queue URL taken apart into its endpoint and region, and
// SendMessageBatch over the JSON protocol (json_client.h), with the entries a
// batch could not take reported back one by one and sent again by the retry
// policy. Hand-written, like the S3 client: the packaged ones belong to the
// cloud SDKs this system does not use.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/json_client.h"

namespace storage {

inline constexpr std::size_t kMaxBatchEntries = 10;          // SendMessageBatch's own limit
inline constexpr std::size_t kMaxBatchPayload = 256 * 1024;  // bodies of one batch together

struct QueueAddress {
  std::string url;  // as given; sent as QueueUrl
  std::string region;
  std::string account;
  std::string name;
  bool fifo = false;  // the name ends in ".fifo"
  Endpoint endpoint;  // sqs.REGION.<dns suffix>, signed for REGION
};

// Takes apart https://sqs.REGION.amazonaws.com/ACCOUNT/NAME and the legacy
// https://REGION.queue.amazonaws.com/ACCOUNT/NAME (https://queue.amazonaws.com/
// for us-east-1): REGION a region's name (isRegionName()), the DNS suffix
// that of its partition (amazonaws.com.cn for China). ACCOUNT is 12 digits; NAME 1 to 80 of A-Z a-z 0-9 "-" "_",
// ".fifo" included. Requests of both forms go to the regional endpoint.
// Anything else (another scheme or host, a port, user information, a query,
// a fragment, more path) fails with "InvalidQueueUrl" naming the URL and what
// is wrong with it.
Result<QueueAddress> parseQueueUrl(std::string_view url);

struct QueueMessage {
  std::string id;  // the batch entry's id: unique in its batch, 1 to 80 of A-Z a-z 0-9 "-" "_"
  std::string body;
  std::string group_id = {};          // FIFO queues: MessageGroupId (required there); "" sends none
  std::string deduplication_id = {};  // FIFO queues: MessageDeduplicationId; "" sends none
};

// One entry that was not queued: its id and why, in the storage errors'
// form (the entry's code and message, the call's status and request id).
struct EntryFailure {
  std::string id;
  base::Error error;
  bool retryable = false;  // the service's fault or throttling, not the sender's
};

struct BatchResult {
  std::vector<std::string> sent;  // ids, in the answer's order
  std::vector<EntryFailure> failed;
};

// Reads SendMessageBatch's answer for entries: every entry ends up either
// sent or failed, once. An entry the answer does not mention fails
// "MissingEntryResult", a confirmation whose MD5 does not match the body
// fails "MD5Mismatch" (both retryable); a failure is retryable unless it is
// the sender's fault and not throttling. Items that are not objects, name
// no entry of the batch or name one again are ignored.
[[nodiscard]] BatchResult batchResult(const nlohmann::json& answer, std::span<const QueueMessage> entries);

class SqsClient {
 public:
  SqsClient(const Session& session, QueueAddress queue, net::Client& client);

  // One SendMessageBatch call (retried as a whole by the retry policy) of 1
  // to kMaxBatchEntries entries. The call's failure is the error; an entry
  // the answer reports as failed, does not mention, or confirms with an MD5
  // that does not match its body is in `failed`. Invalid entries (count, ids,
  // an empty body, bodies over kMaxBatchPayload, a FIFO entry without a
  // group id) fail "InvalidParameter" unsent.
  Result<BatchResult> sendMessageBatch(std::span<const QueueMessage> entries) const;

  // Sends every message, kMaxBatchEntries per call, and sends the retryable
  // failures again, after the retry policy's delay, up to kMaxRetries times.
  // A call that fails as a whole, through its own retries, ends the sending:
  // nothing more is sent. Returns the messages that were not queued, each
  // with its last error (an entry's, or the failed call's for every message
  // that call or a later one would have carried), in the order given. Ids
  // must be unique among all the messages.
  [[nodiscard]] std::vector<EntryFailure> sendMessages(std::span<const QueueMessage> messages) const;

  [[nodiscard]] const QueueAddress& queue() const { return queue_; }

 private:
  QueueAddress queue_;
  JsonClient json_;
};

}  // namespace storage
