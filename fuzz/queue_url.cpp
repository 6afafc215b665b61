// storage::parseQueueUrl: an SQS queue URL taken apart, from the variable
// REPOMIRROR_QUEUE_URL. The input is the URL.
#include "fuzz.h"
#include "storage/aws_error.h"
#include "storage/sqs_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::text(data, size);
  const auto queue = storage::parseQueueUrl(url);
  if (!queue) {
    // Refused with the one code, and the error names what is wrong.
    FUZZ_CHECK(storage::faultCode(queue.error()) == "InvalidQueueUrl");
    FUZZ_CHECK(!queue.error().text().empty());
    return 0;
  }
  // Taken apart: the URL as given, a 12-digit account, a name of 1 to 80
  // characters, FIFO by its suffix, and a regional endpoint for its region.
  FUZZ_CHECK(queue->url == url);
  FUZZ_CHECK(queue->account.size() == 12);
  FUZZ_CHECK(!queue->name.empty() && queue->name.size() <= 80);
  FUZZ_CHECK(queue->fifo == queue->name.ends_with(".fifo"));
  FUZZ_CHECK(!queue->region.empty());
  FUZZ_CHECK(queue->endpoint.host.starts_with("sqs." + queue->region + "."));
  FUZZ_CHECK(url.find(queue->account + "/" + queue->name) != std::string_view::npos);
  return 0;
}
