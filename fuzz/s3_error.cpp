// storage::s3ServiceError: the <Error> document of a failed S3 answer (pugixml)
// and the headers beside it. The input is the status code on the first line,
// header lines up to a blank line, then the body.
#include "answer.h"
#include "storage/aws_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const net::Response response = fuzz::answerHead(input);
  const base::Error error = storage::s3ServiceError(response, input, "us-east-1");
  // Never a failure to classify: every answer becomes an S3 fault with its status.
  const storage::AwsFault* fault = storage::awsFault(error);
  FUZZ_CHECK(fault != nullptr);
  FUZZ_CHECK(fault->status == response.status);
  FUZZ_CHECK(!error.text().empty());
  return 0;
}
