// Drives the SQS client from the command line, configured by the environment
// like the function itself (credentials, AWS_CA_BUNDLE, HTTPS_PROXY, ...), for
// the end-to-end tests.
//
//   sqs_driver QUEUE_URL [--group-id G] [--dedup-prefix P] BODY...
//       sends each BODY as one message (ids 0, 1, ...) by SqsClient::sendMessages;
//       FIFO entries get MessageGroupId G and MessageDeduplicationId P + id
//
// Prints one line "ID: ERROR" (the error's first line) for each message not
// queued. Exit status 0 when all were queued; 1 when some were not, or the
// queue URL is refused (its error on standard error); 2 when the session
// cannot be created or the usage is wrong.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "storage/session.h"
#include "storage/sqs_client.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: sqs_driver QUEUE_URL [--group-id G] [--dedup-prefix P] BODY...\n");
    return 2;
  }
  const auto queue = storage::parseQueueUrl(args[0]);
  if (!queue) {
    std::fprintf(stderr, "%s\n", queue.error().text().c_str());
    return 1;
  }
  std::string group_id, dedup_prefix;
  std::vector<storage::QueueMessage> messages;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--group-id" && i + 1 < args.size()) {
      group_id = args[++i];
    } else if (args[i] == "--dedup-prefix" && i + 1 < args.size()) {
      dedup_prefix = args[++i];
    } else {
      const std::string id = std::to_string(messages.size());
      messages.push_back({id, std::string(args[i]), group_id, dedup_prefix.empty() ? "" : dedup_prefix + id});
    }
  }
  const auto session = storage::createSession(storage::credentialsFromEnv(), storage::configuredRegionFromEnv());
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().text().c_str());
    return 2;
  }
  const storage::SqsClient sqs(*session, *queue, net::defaultClient());
  const auto failures = sqs.sendMessages(messages);
  for (const auto& failure : failures) {
    const std::string& text = failure.error.text();
    std::printf("%s: %s\n", failure.id.c_str(), text.substr(0, text.find('\n')).c_str());
  }
  return failures.empty() ? 0 : 1;
}
