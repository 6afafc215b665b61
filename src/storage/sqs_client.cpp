#include "storage/sqs_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/digest.h"
#include "net/url.h"
#include "storage/aws_error.h"
#include "storage/retry.h"

namespace storage {
namespace {

constexpr std::string_view kFifoSuffix = ".fifo";
constexpr std::size_t kMaxNameLength = 80;  // queue names and batch entry ids alike
constexpr std::string_view kLegacyUsEast1Host = "queue.amazonaws.com";

base::Error invalidQueueUrl(std::string_view url, std::string_view reason) {
  return clientError(
      "InvalidQueueUrl",
      fmt::format("{} is not an SQS queue URL (https://sqs.REGION.amazonaws.com/ACCOUNT/NAME): {}", url, reason));
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isName(std::string_view text) {
  return !text.empty() && text.size() <= kMaxNameLength && std::all_of(text.begin(), text.end(), isNameChar);
}

// The length is tested before the suffix comes off, so ".fifo" uses up 5 of the 80 characters and
// leaves 75 for the rest. A name of just ".fifo" is empty after stripping and refused; a dot
// anywhere else fails isNameChar().
bool isQueueName(std::string_view name) {
  if (name.size() > kMaxNameLength) return false;
  if (name.ends_with(kFifoSuffix)) name.remove_suffix(kFifoSuffix.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), isNameChar);
}

// The region a queue host names, or "" when it is not an SQS host of the
// region's own partition.
std::string regionOfHost(std::string_view host) {
  // This host carries no region label, so it has to be mapped before the first label is read as a
  // region.
  if (host == kLegacyUsEast1Host) return "us-east-1";
  const bool regional = host.starts_with("sqs.");
  const std::string_view rest = regional ? host.substr(4) : host;
  const std::string region(rest.substr(0, rest.find('.')));
  if (!isRegionName(region)) return {};
  // The host is rebuilt from the region and compared whole, so a correct first label followed by a
  // foreign domain yields "".
  const Endpoint expected = serviceEndpoint("sqs", region);
  if (expected.error) return {};
  if (regional) return expected.host == host ? region : std::string();
  // Skips "sqs.", the region and its dot to leave the DNS suffix: for
  // "sqs.us-west-2.amazonaws.com" that is 4 + 9 + 1 = 14 characters, leaving "amazonaws.com", so
  // the legacy host must be "us-west-2.queue.amazonaws.com".
  const std::string_view suffix = std::string_view(expected.host).substr(4 + region.size() + 1);
  return host == fmt::format("{}.queue.{}", region, suffix) ? region : std::string();
}

base::Error invalidEntries(std::string reason) {
  return clientError("InvalidParameter", fmt::format("SendMessageBatch: {}", reason));
}

Status checkEntries(std::span<const QueueMessage> entries, bool fifo) {
  if (entries.empty() || entries.size() > kMaxBatchEntries)
    return std::unexpected(invalidEntries(fmt::format("{} entries, not 1 to {}", entries.size(), kMaxBatchEntries)));
  // Holds views into the entries' own ids, which outlive this call.
  std::set<std::string_view> ids;
  std::size_t payload = 0;
  for (const QueueMessage& entry : entries) {
    if (!isName(entry.id))
      return std::unexpected(invalidEntries(fmt::format("entry id {} is not valid", net::quoted(entry.id))));
    if (!ids.insert(entry.id).second)
      return std::unexpected(invalidEntries(fmt::format("entry id {} is not unique", net::quoted(entry.id))));
    if (entry.body.empty()) return std::unexpected(invalidEntries(fmt::format("entry {} has no body", entry.id)));
    if (fifo && entry.group_id.empty())
      return std::unexpected(invalidEntries(fmt::format("entry {} has no group id for a FIFO queue", entry.id)));
    payload += entry.body.size();
  }
  // Only body bytes are counted, not ids or JSON framing; a total of exactly kMaxBatchPayload
  // still passes.
  if (payload > kMaxBatchPayload)
    return std::unexpected(invalidEntries(fmt::format("bodies of {} bytes, more than {}", payload, kMaxBatchPayload)));
  return base::ok();
}

nlohmann::json batchInput(const QueueAddress& queue, std::span<const QueueMessage> entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const QueueMessage& entry : entries) {
    nlohmann::json item = {{"Id", entry.id}, {"MessageBody", entry.body}};
    // An empty optional field is left out of the JSON instead of being sent as an empty string.
    if (!entry.group_id.empty()) item["MessageGroupId"] = entry.group_id;
    if (!entry.deduplication_id.empty()) item["MessageDeduplicationId"] = entry.deduplication_id;
    list.push_back(std::move(item));
  }
  return {{"QueueUrl", queue.url}, {"Entries", std::move(list)}};
}

// A missing member and one that is not a string both read as "", so an odd answer does not throw
// here.
std::string text(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Error entryError(std::string code, std::string message) {
  AwsFault fault;
  fault.service = Service::Sqs;
  fault.code = std::move(code);
  fault.message = std::move(message);
  return awsError(std::move(fault));
}

}  // namespace

// Reads the answer: every entry asked for ends up either sent or failed.
BatchResult batchResult(const nlohmann::json& answer, std::span<const QueueMessage> entries) {
  BatchResult result;
  // Ids already accounted for. The first mention wins: a repeated id, or one listed under both
  // "Successful" and "Failed", is counted once, and as "Successful" is read first it takes
  // precedence.
  std::set<std::string> seen;
  // Returns "" only for an id outside this batch, because a real MD5 is always 32 hex digits; both
  // loops use that as their membership test.
  const auto md5_of = [&](std::string_view id) -> std::string {
    for (const QueueMessage& entry : entries)
      if (entry.id == id) return base::hexLower(base::md5(entry.body));
    return {};
  };
  if (const auto it = answer.find("Successful"); it != answer.end() && it->is_array()) {
    for (const nlohmann::json& item : *it) {
      if (!item.is_object()) continue;
      std::string id = text(item, "Id");
      const std::string want = md5_of(id);
      if (want.empty() || !seen.insert(id).second) continue;  // not an entry of this batch
      const std::string md5 = text(item, "MD5OfMessageBody");
      // A confirmation without an MD5 is accepted as sent; only a digest that is present and
      // differs makes the entry a retryable failure.
      if (!md5.empty() && !base::equalsIgnoringCase(md5, want)) {
        result.failed.push_back(
            {id, entryError("MD5Mismatch", fmt::format("MD5 of the body of entry {} is {}, not {}", id, md5, want)),
             true});
        continue;
      }
      result.sent.push_back(std::move(id));
    }
  }
  if (const auto it = answer.find("Failed"); it != answer.end() && it->is_array()) {
    for (const nlohmann::json& item : *it) {
      if (!item.is_object()) continue;
      std::string id = text(item, "Id");
      if (md5_of(id).empty() || !seen.insert(id).second) continue;
      const auto sender = item.find("SenderFault");
      // A missing or non-boolean SenderFault counts as false, which makes the entry retryable.
      const bool sender_fault = sender != item.end() && sender->is_boolean() && sender->get<bool>();
      base::Error error = entryError(text(item, "Code"), text(item, "Message"));
      // Throttling is retried even when the answer blames the sender. This must be worked out
      // before the next statement moves error away.
      const bool retryable = !sender_fault || delayClass(error) == DelayClass::Throttle;
      result.failed.push_back({std::move(id), std::move(error), retryable});
    }
  }
  for (const QueueMessage& entry : entries)
    if (!seen.contains(entry.id))
      result.failed.push_back(
          {entry.id, entryError("MissingEntryResult", fmt::format("the answer does not mention entry {}", entry.id)),
           true});
  return result;
}

Result<QueueAddress> parseQueueUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !base::equalsIgnoringCase(url.substr(0, kScheme.size()), kScheme))
    return std::unexpected(invalidQueueUrl(url, "the scheme is not https"));
  const std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#@") != std::string_view::npos)
    return std::unexpected(invalidQueueUrl(url, "user information, a query or a fragment is not allowed"));
  const std::size_t slash = rest.find('/');
  // Host names ignore case while regionOfHost() compares exactly, hence the lowering; queue.url
  // keeps the caller's spelling.
  const std::string host = base::asciiLower(rest.substr(0, slash));
  if (host.find(':') != std::string::npos) return std::unexpected(invalidQueueUrl(url, "a port is not allowed"));
  QueueAddress queue;
  queue.region = regionOfHost(host);
  if (queue.region.empty()) return std::unexpected(invalidQueueUrl(url, "the host is not an SQS endpoint"));
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::size_t middle = path.find('/');
  if (middle == std::string_view::npos) return std::unexpected(invalidQueueUrl(url, "the path is not /ACCOUNT/NAME"));
  const std::string_view account = path.substr(0, middle);
  // Everything after the second slash lands in name, so a trailing slash or a further segment is
  // refused by isQueueName(). "123456789012/jobs.fifo" gives that account, the name "jobs.fifo"
  // and fifo true.
  const std::string_view name = path.substr(middle + 1);
  if (account.size() != 12 || !std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(invalidQueueUrl(url, "the account is not 12 digits"));
  if (!isQueueName(name))
    return std::unexpected(invalidQueueUrl(
        url, "the queue name is not 1 to 80 letters, digits, hyphens and underscores (\".fifo\" included)"));
  queue.url = std::string(url);
  queue.account = std::string(account);
  queue.name = std::string(name);
  queue.fifo = name.ends_with(kFifoSuffix);
  queue.endpoint = serviceEndpoint("sqs", queue.region);
  return queue;
}

SqsClient::SqsClient(const Session& session, QueueAddress queue, net::Client& client)
    : queue_(std::move(queue)), json_(session, kSqsService, queue_.endpoint, client) {}

Result<BatchResult> SqsClient::sendMessageBatch(std::span<const QueueMessage> entries) const {
  RETURN_IF_ERROR(checkEntries(entries, queue_.fifo));
  ASSIGN_OR_RETURN(const nlohmann::json answer, json_.call("SendMessageBatch", batchInput(queue_, entries)));
  return batchResult(answer, entries);
}

std::vector<EntryFailure> SqsClient::sendMessages(std::span<const QueueMessage> messages) const {
  std::vector<EntryFailure> final_failures;
  // A working copy that shrinks to the retryable entries each round; messages itself stays whole
  // for the final ordering.
  std::vector<QueueMessage> pending(messages.begin(), messages.end());
  for (int retries_done = 0; !pending.empty(); ++retries_done) {
    std::vector<QueueMessage> again;
    std::vector<EntryFailure> retryable;
    for (std::size_t start = 0; start < pending.size(); start += kMaxBatchEntries) {
      // With 23 pending messages the batches start at 0, 10 and 20 and hold 10, 10 and 3.
      const auto batch =
          std::span<const QueueMessage>(pending).subspan(start, std::min(kMaxBatchEntries, pending.size() - start));
      const Result<BatchResult> result = sendMessageBatch(batch);
      if (!result) {
        // The whole call failed through its own retries: the queue is out of
        // reach or refuses us, and every later call would spend its retries
        // the same way (minutes, for a list of thousands). Nothing more is
        // sent; what is left fails with this call's error, and the entries
        // waiting for another round keep their own.
        for (const QueueMessage& entry : std::span<const QueueMessage>(pending).subspan(start))
          final_failures.push_back({entry.id, result.error(), false});
        for (EntryFailure& failure : retryable) final_failures.push_back(std::move(failure));
        // Emptying again makes the check after this loop end the rounds too; the break alone
        // leaves only the current one.
        again.clear();
        break;
      }
      for (const EntryFailure& failure : result->failed) {
        // Always finds an entry, because batchResult() reports only ids taken from this batch.
        const auto entry = std::find_if(batch.begin(), batch.end(), [&](const auto& m) { return m.id == failure.id; });
        // retries_done is 0 in the first round, so a message goes out in at most kMaxRetries + 1
        // rounds; in the last one even a retryable failure becomes final.
        if (failure.retryable && retries_done < kMaxRetries) {
          again.push_back(*entry);
          retryable.push_back(failure);
        } else {
          final_failures.push_back(failure);
        }
      }
    }
    if (again.empty()) break;
    // One wait for the round, as long as its most demanding failure asks for.
    std::chrono::nanoseconds wait{0};
    // Drawn once, so the delays compared below differ only by their failures' delay class.
    const double jitter = json_.session().world().jitter();
    for (const EntryFailure& failure : retryable)
      wait = std::max(wait, retryDelay(delayClass(failure.error), retries_done, jitter));
    json_.session().world().sleep(wait);
    pending = std::move(again);
  }
  // In the order given.
  std::vector<EntryFailure> ordered;
  // final_failures is in order of discovery, across rounds, so it is matched back by id. Each
  // failure is moved out at its match, which is why an id may occur only once in messages.
  for (const QueueMessage& message : messages)
    for (EntryFailure& failure : final_failures)
      if (failure.id == message.id) ordered.push_back(std::move(failure));
  return ordered;
}

}  // namespace storage
