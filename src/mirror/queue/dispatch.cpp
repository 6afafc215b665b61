#include "mirror/queue/dispatch.h"

#include <fmt/format.h>

#include <charconv>

#include "base/digest.h"
#include "github/redaction.h"
#include "mirror/repository/locator.h"
#include "mirror/transcript.h"
#include "net/http.h"

namespace mirror {
namespace {

RepositoryOutcome refuse(const std::string& url, base::Error error) {
  printLine(error.text());
  return RepositoryOutcome{url, Outcome::Failed, std::move(error), 0};
}

// An error text of several lines (a service error's status line, a cause)
// as one line.
std::string oneLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    line += "; ";
    if (i + 1 < text.size() && text[i + 1] == '\t') ++i;
  }
  return line;
}

}  // namespace

Dispatch dispatchMessages(std::span<const std::string> urls, bool fifo, std::string_view request_id,
                          const github::Hosts& hosts) {
  Dispatch dispatch;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    auto locator = urlParse(url, hosts);
    if (!locator) {
      dispatch.refused.push_back(refuse(url, locator.error()));
      continue;
    }
    if (auto checked = checkLocator(*locator, url); !checked) {
      dispatch.refused.push_back(refuse(url, checked.error()));
      continue;
    }
    if (url.empty()) {
      dispatch.refused.push_back(refuse(url, refusedUrlError(url, "an empty URL cannot be queued")));
      continue;
    }
    storage::QueueMessage message{std::to_string(i), url};
    if (fifo) {
      message.group_id = fmt::format("{}/{}", locator->owner, locator->name).substr(0, kMaxGroupId);
      message.deduplication_id = base::sha256Hex(fmt::format("{}\n{}", request_id, url));
    }
    dispatch.messages.push_back(std::move(message));
  }
  return dispatch;
}

Status sendDispatch(const Dispatch& dispatch, std::span<const std::string> urls, const storage::SqsClient& sqs) {
  if (dispatch.messages.empty()) return base::ok();
  const std::vector<storage::EntryFailure> failures = sqs.sendMessages(dispatch.messages);
  for (const storage::EntryFailure& failure : failures) {
    std::size_t index = urls.size();
    std::from_chars(failure.id.data(), failure.id.data() + failure.id.size(), index);
    const std::string_view url = index < urls.size() ? std::string_view(urls[index]) : std::string_view();
    printLine(fmt::format("not queued: {}: {}", github::redactedUrl(url), oneLine(failure.error.text())));
  }
  if (failures.empty()) return base::ok();
  return std::unexpected(
      base::makeError("QueueIncomplete", fmt::format("{} of {} repositories not queued: {}", failures.size(),
                                                     dispatch.messages.size(), oneLine(failures[0].error.text()))));
}

}  // namespace mirror
