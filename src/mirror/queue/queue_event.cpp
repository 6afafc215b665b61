#include "mirror/queue/queue_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace mirror {
namespace {

constexpr std::string_view kSqsSource = "aws:sqs";

bool saysSqs(const nlohmann::json& record) {
  if (!record.is_object()) return false;
  const auto source = record.find("eventSource");
  return source != record.end() && source->is_string() && source->get_ref<const std::string&>() == kSqsSource;
}

// The one maker of the type.
base::Error queueEventError(std::string text) { return base::makeError("QueueEventError", std::move(text)); }

base::Error malformed(std::size_t index, std::string_view why) {
  return queueEventError(fmt::format("the SQS event's record {} {}", index, why));
}

}  // namespace

base::Error noBodyError(std::string_view message_id) {
  return queueEventError(fmt::format("the SQS message {} has no body to mirror", message_id));
}

Result<std::optional<QueueEvent>> parseQueueEvent(std::string_view payload) {
  const nlohmann::json document = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto records = document.find("Records");
  if (records == document.end() || !records->is_array() || std::none_of(records->begin(), records->end(), saysSqs))
    return std::nullopt;

  QueueEvent event;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const nlohmann::json& record = (*records)[i];
    if (!record.is_object()) return std::unexpected(malformed(i, "is not an object"));
    if (!saysSqs(record)) return std::unexpected(malformed(i, "is not from SQS (eventSource)"));
    const auto id = record.find("messageId");
    if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return std::unexpected(malformed(i, "has no messageId"));
    QueueRecord item{id->get<std::string>(), std::nullopt};
    if (const auto body = record.find("body");
        body != record.end() && body->is_string() && !body->get_ref<const std::string&>().empty())
      item.body = body->get<std::string>();
    event.records.push_back(std::move(item));
  }
  return std::optional<QueueEvent>(std::move(event));
}

std::string batchItemFailures(std::span<const std::string> message_ids) {
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const std::string& id : message_ids) failures.push_back({{"itemIdentifier", id}});
  const nlohmann::ordered_json document = {{"batchItemFailures", std::move(failures)}};
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mirror
