// storage::jsonServiceError: the error of a failed answer of a JSON-protocol
// service (SQS, Secrets Manager, SSM), from its X-Amzn-* headers and a JSON
// (or XML) body. The input is the status code on the first line, header
// lines up to a blank line, then the body.
#include "answer.h"
#include "storage/aws_error.h"
#include "storage/json_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const net::Response response = fuzz::answerHead(input);
  const base::Error error = storage::jsonServiceError(storage::Service::Sqs, response, input);
  // Every answer is classified: a fault of the service named, with the status.
  const storage::AwsFault* fault = storage::awsFault(error);
  FUZZ_CHECK(fault != nullptr);
  FUZZ_CHECK(fault->service == storage::Service::Sqs);
  FUZZ_CHECK(fault->status == response.status);
  FUZZ_CHECK(!error.text().empty());
  return 0;
}
