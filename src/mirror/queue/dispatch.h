// The dispatcher's side of the queue: each repository of the list becomes
// one message whose body is its URL, for a worker invocation to mirror.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "github/hosts.h"
#include "mirror/outcome.h"
#include "storage/sqs_client.h"

namespace mirror {

// FIFO queues: a MessageGroupId holds at most this many characters.
inline constexpr std::size_t kMaxGroupId = 128;

struct Dispatch {
  std::vector<storage::QueueMessage> messages;  // id: the URL's index in the list
  std::vector<RepositoryOutcome> refused;       // Failed, in list order
};

// The messages for urls: each URL that urlParse and checkLocator accept,
// with the id of its index in the list. One they refuse, and an empty one
// (no message can be empty), is printed as a line, as the run prints it, and
// is in `refused`. For a FIFO queue a message carries the group id
// "OWNER/NAME" (cut to kMaxGroupId) and the deduplication id
// hex(SHA-256(request_id, LF, URL)), so an invocation that is repeated
// queues nothing twice within the queue's deduplication interval, and the
// same URL twice in one list once.
[[nodiscard]] Dispatch dispatchMessages(std::span<const std::string> urls, bool fifo, std::string_view request_id,
                                        const github::Hosts& hosts = github::gitHubDotCom());

// Sends the messages of dispatch to the queue (10 per SendMessageBatch call,
// failures sent again by the retry policy). Each URL that still was not
// queued gets the line "not queued: URL: ERROR" (the error on one line);
// then the result is the error "QueueIncomplete", "K of N repositories not
// queued: " and the first such error.
Status sendDispatch(const Dispatch& dispatch, std::span<const std::string> urls, const storage::SqsClient& sqs);

}  // namespace mirror
