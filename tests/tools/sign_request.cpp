// Signs one request with our SigV4 signer and prints the headers it set, so
// e2e tests can compare them with an independent signer (curl --aws-sigv4).
// Usage: sign_request METHOD URL AMZ_DATE REGION[:SERVICE] PAYLOAD_SHA256 [NAME:VALUE...]
// (the S3 form without a service or with "s3", the plain form otherwise) with
// the credentials in SIGN_ACCESS_KEY_ID, SIGN_SECRET_ACCESS_KEY and
// SIGN_SESSION_TOKEN.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/env.h"
#include "storage/signer.h"

namespace {

// "20130524T000000Z" -> the instant.
bool parseAmzDate(std::string_view text, std::chrono::sys_seconds& at) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  const auto number = [&](std::size_t from, std::size_t count) {
    return std::stoi(std::string(text.substr(from, count)));
  };
  const std::chrono::year_month_day day{std::chrono::year(number(0, 4)), std::chrono::month(number(4, 2)),
                                        std::chrono::day(number(6, 2))};
  if (!day.ok()) return false;
  at = std::chrono::sys_days(day) + std::chrono::hours(number(9, 2)) + std::chrono::minutes(number(11, 2)) +
       std::chrono::seconds(number(13, 2));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s METHOD URL AMZ_DATE REGION[:SERVICE] PAYLOAD_SHA256 [NAME:VALUE...]\n", argv[0]);
    return 2;
  }
  net::Request request;
  const auto method = net::methodNamed(argv[1]);
  if (!method) {
    std::fprintf(stderr, "unknown method %s\n", argv[1]);
    return 2;
  }
  request.method = *method;
  auto url = net::Url::parse(argv[2]);
  std::chrono::sys_seconds at;
  if (!url || !parseAmzDate(argv[3], at)) {
    std::fprintf(stderr, "bad URL or date\n");
    return 2;
  }
  request.url = *url;
  for (int i = 6; i < argc; ++i) {
    const std::string_view field = argv[i];
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return 2;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.add(field.substr(0, colon), value);
  }
  const storage::Credentials credentials{base::env::get("SIGN_ACCESS_KEY_ID"), base::env::get("SIGN_SECRET_ACCESS_KEY"),
                                         base::env::get("SIGN_SESSION_TOKEN")};
  const std::string_view scope = argv[4];
  const std::string_view region = scope.substr(0, scope.find(':'));
  const std::string_view service = region.size() < scope.size() ? scope.substr(region.size() + 1) : "s3";
  const Status signed_request = service == "s3"
                                    ? storage::signRequest(request, credentials, region, at, argv[5])
                                    : storage::signPlainRequest(request, credentials, {region, service}, at, argv[5]);
  if (!signed_request) {
    std::fprintf(stderr, "%s\n", signed_request.error().text().c_str());
    return 1;
  }
  for (const auto& [name, value] : request.headers.entries()) std::printf("%s: %s\n", name.c_str(), value.c_str());
  return 0;
}
