#include "mirror/queue/worker.h"

#include "mirror/transcript.h"

namespace mirror {

std::string workQueueEvent(const QueueEvent& event, const MirrorUrls& mirror_urls,
                           std::vector<RepositoryOutcome>& outcomes) {
  std::vector<std::string> urls;
  for (const QueueRecord& record : event.records) {
    if (record.body)
      urls.push_back(*record.body);
    else
      printLine(noBodyError(record.message_id).text());
  }
  std::vector<RepositoryOutcome> mirrored = mirror_urls(urls);
  // One outcome per record, in the event's order: the mirrored ones (one per
  // URL, in order) between those of the records without a body.
  std::vector<std::string> failed;
  auto next = mirrored.begin();
  for (const QueueRecord& record : event.records) {
    RepositoryOutcome outcome{"", Outcome::Failed, noBodyError(record.message_id), 0};
    if (record.body && next != mirrored.end()) outcome = std::move(*next++);
    if (!isUpToDate(outcome.outcome)) failed.push_back(record.message_id);
    outcomes.push_back(std::move(outcome));
  }
  return batchItemFailures(failed);
}

}  // namespace mirror
