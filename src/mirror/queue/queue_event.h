// The worker's side of the queue: reading the event the queue's event source
// mapping sends, and the answer that names the records to hand out again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mirror {

struct QueueRecord {
  std::string message_id;
  std::optional<std::string> body;  // none when the record has no body, or an empty or non-text one
};

struct QueueEvent {
  std::vector<QueueRecord> records;  // in the event's order
};

// Reads payload as an SQS event: an object whose "Records" array holds at
// least one record with "eventSource": "aws:sqs". Any other payload (no
// JSON, no object, no such record) is none: it is not meant for the worker.
// A payload that says it is SQS but whose records cannot all be named in the
// answer fails with type "QueueEventError": a record that is not an object,
// is of another source, or has no "messageId" text.
Result<std::optional<QueueEvent>> parseQueueEvent(std::string_view payload);

// The error of a record that has no body to mirror: "the SQS message ID has
// no body to mirror", type "QueueEventError" like a malformed event's.
[[nodiscard]] base::Error noBodyError(std::string_view message_id);

// {"batchItemFailures":[{"itemIdentifier":"ID"},...]}, compact, ids in the
// order given; an empty list when none failed.
[[nodiscard]] std::string batchItemFailures(std::span<const std::string> message_ids);

}  // namespace mirror
