// The worker: mirrors the repository of each record of an SQS event and
// names the records that were not mirrored.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mirror/outcome.h"
#include "mirror/queue/queue_event.h"

namespace mirror {

// Mirrors the URLs given, in order, one outcome each (the run's scheduler).
using MirrorUrls = std::function<std::vector<RepositoryOutcome>(std::span<const std::string> urls)>;

// Mirrors the body of each record through mirror_urls. A record without a
// body gets the line "the SQS message ID has no body to mirror" (type
// "QueueEventError") and is not mirrored. outcomes gets one per record, in
// the event's order; the result is the batchItemFailures document naming
// every record whose repository is not up to date.
[[nodiscard]] std::string workQueueEvent(const QueueEvent& event, const MirrorUrls& mirror_urls,
                                         std::vector<RepositoryOutcome>& outcomes);

}  // namespace mirror
