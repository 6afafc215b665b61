// The Runtime API's answer head: its lines read by net::HeadReader (one per
// "\n" of the input), then its fields read into an invocation record by
// host::readInvocationHeaders (the deadline, the client context, the cognito
// identity's JSON).
#include "host/runtime_head.h"
#include "fuzz.h"
#include "net/curl_easy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  net::HeadReader reader;
  while (!input.empty()) (void)reader.take(fuzz::nextLine(input));
  host::InvocationRecord record;
  const Status read = host::readInvocationHeaders(reader.head().fields, record);
  if (!read) {
    FUZZ_CHECK(read.error().type() == "RuntimeAPIError" || read.error().type() == "errorString");
    return 0;
  }
  // A deadline splits into seconds and nanoseconds of the same sign (a
  // cognito identity may set its own).
  if (!host::headerValue(reader.head().fields, "Lambda-Runtime-Cognito-Identity").empty()) return 0;
  FUZZ_CHECK(record.deadline.nanos > -1'000'000'000 && record.deadline.nanos < 1'000'000'000);
  FUZZ_CHECK(record.deadline.seconds == 0 || record.deadline.nanos == 0 ||
             (record.deadline.seconds < 0) == (record.deadline.nanos < 0));
  return 0;
}
