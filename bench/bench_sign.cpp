// Cost of signing one S3 request (goal: under 20 us), for a GetObject and for
// an UploadPart with the headers the uploader sends, and of one SQS call in
// the plain form.
#include <benchmark/benchmark.h>

#include <chrono>

#include "storage/signer.h"

namespace {

const storage::Credentials kCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                        "FwoGZXIvYXdzEBYaDHqa0AP1/EXAMPLETOKEN+session/token=="};
constexpr std::chrono::sys_seconds kAt{std::chrono::seconds(1718000000)};

net::Request makeRequest(std::string method, std::string_view url) {
  net::Request request;
  request.method = net::methodNamed(method).value();
  if (auto parsed = net::Url::parse(url)) request.url = *parsed;
  request.headers.set("User-Agent", "repomirror/0.1 (gcc-12; linux; amd64)");
  return request;
}

void signOnce(benchmark::State& state, const net::Request& prototype, std::string_view payload_hash) {
  for (auto _ : state) {
    net::Request request = prototype;
    const Status signed_request = storage::signRequest(request, kCredentials, "eu-west-1", kAt, payload_hash);
    benchmark::DoNotOptimize(signed_request);
    benchmark::DoNotOptimize(request.headers);
  }
}

void BM_SignGetObject(benchmark::State& state) {
  signOnce(state, makeRequest("GET", "https://backups.s3.eu-west-1.amazonaws.com/config.json"),
           storage::kEmptyPayloadSha256);
}
BENCHMARK(BM_SignGetObject);

void BM_SignUploadPart(benchmark::State& state) {
  net::Request request =
      makeRequest("PUT",
                  "https://backups.s3.eu-west-1.amazonaws.com/owner/repo/20240610-061320.zip?partNumber=17&uploadId="
                  "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA");
  request.headers.set("Content-Length", "5242880");
  request.headers.set("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==");
  signOnce(state, request, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}
BENCHMARK(BM_SignUploadPart);

// The plain form, as the JSON-protocol clients sign a SendMessageBatch call.
void BM_SignSendMessageBatchPlain(benchmark::State& state) {
  net::Request request = makeRequest("POST", "https://sqs.eu-west-1.amazonaws.com/");
  request.headers.set("Content-Type", "application/x-amz-json-1.0");
  request.headers.set("X-Amz-Target", "AmazonSQS.SendMessageBatch");
  request.headers.set("Content-Length", "1480");
  for (auto _ : state) {
    net::Request signing = request;
    const Status signed_request =
        storage::signPlainRequest(signing, kCredentials, {"eu-west-1", "sqs"}, kAt,
                                  "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    benchmark::DoNotOptimize(signed_request);
    benchmark::DoNotOptimize(signing.headers);
  }
}
BENCHMARK(BM_SignSendMessageBatchPlain);

}  // namespace

BENCHMARK_MAIN();
