#include "mirror/queue/worker.h"

#include <fmt/format.h>

#include <iterator>

#include "mirror/transcript.h"

namespace mirror {

std::string workQueueEvent(const QueueEvent& event, const MirrorUrls& mirror_urls,
                           std::vector<RepositoryOutcome>& outcomes) {
  std::vector<std::string> urls;
  for (const QueueRecord& record : event.records) {
    if (record.body) {
      urls.push_back(*record.body);
    } else {
      base::Error error = noBodyError(record.message_id);
      printLine(error.text());
      outcomes.push_back(RepositoryOutcome{"", Outcome::Failed, std::move(error), 0});
    }
  }
  std::vector<RepositoryOutcome> mirrored = mirror_urls(urls);
  std::vector<std::string> failed;
  auto outcome = mirrored.begin();
  for (const QueueRecord& record : event.records) {
    if (!record.body || !isUpToDate((outcome++)->outcome)) failed.push_back(record.message_id);
  }
  std::move(mirrored.begin(), mirrored.end(), std::back_inserter(outcomes));
  return batchItemFailures(failed);
}

}  // namespace mirror
