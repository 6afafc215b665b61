// storage::batchResult: SendMessageBatch's answer read against the entries
// sent. The input is the entries' ids, one per line (at most ten, each with
// the body "body-ID"), a blank line, then the answer's JSON document.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "storage/sqs_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  std::vector<storage::QueueMessage> entries;
  std::set<std::string> ids;
  for (std::string_view head = fuzz::cut(input, "\n\n"); !head.empty() && entries.size() < 10;) {
    std::string id(fuzz::cut(head, "\n"));
    if (id.empty() || !ids.insert(id).second) continue;  // ids are unique in a batch
    entries.push_back({id, "body-" + id});
  }
  const auto answer = nlohmann::json::parse(input, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return 0;
  const storage::BatchResult result = storage::batchResult(answer, entries);
  // Every entry ends up exactly once, sent or failed, and nothing else does.
  std::multiset<std::string> seen(result.sent.begin(), result.sent.end());
  for (const auto& failure : result.failed) {
    seen.insert(failure.id);
    FUZZ_CHECK(!failure.error.text().empty() || !failure.error.type().empty());
  }
  FUZZ_CHECK(seen.size() == entries.size());
  for (const auto& entry : entries) FUZZ_CHECK(seen.count(entry.id) == 1);
  return 0;
}
