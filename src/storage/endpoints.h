// Where S3 requests go: the standard AWS endpoint table for S3 (partitions,
// their region patterns and DNS suffixes, the regions they list and any host
// or signing-region overrides), and the addressing of a bucket in the host or
// the path, access-point ARNs included. Pure functions of their arguments.
// Hand-written, like the rest of the S3 client: the packaged ones belong to the
// cloud SDKs this system does not use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace storage {

// One listed region of a partition; empty fields take the partition's rule.
struct EndpointEntry {
  std::string_view region;
  std::string_view hostname;        // "" -> "s3.<region>.<dns suffix>"
  std::string_view signing_region;  // "" -> the region itself
};
struct Partition {
  std::string_view id;             // "aws"
  std::string_view region_regex;   // ECMAScript
  std::string_view dns_suffix;     // "amazonaws.com"
  std::string_view global_region;  // the table's region for the global endpoint, "" if none
  std::span<const EndpointEntry> entries;
};
// aws, aws-cn, aws-us-gov, aws-iso, aws-iso-b, in this order (endpoint_table.cpp).
[[nodiscard]] std::span<const Partition> endpointPartitions();

enum class UsEast1Endpoint { Legacy, Regional };

struct Endpoint {
  std::string host;  // no scheme: always https
  std::string signing_region;
  std::string partition;
  // Set when the region cannot form a host name ("InvalidRegion"); the
  // request step fails every request with it, unsent.
  std::optional<base::Error> error;
};
// The partition is the first that lists region or whose pattern matches it,
// else aws. us-east-1 goes to the global endpoint unless us_east_1 is
// Regional. A listed region takes its host and signing region, any other
// "s3.<region>.<dns suffix>" signed for itself. An empty region gives an
// empty host and signing region (the request step fails it as MissingRegion);
// a region that is not a DNS label (letters, digits, inner "-") sets error.
[[nodiscard]] Endpoint resolveEndpoint(std::string_view region, UsEast1Endpoint us_east_1);

// Whether region has the form of a partition's regions ("eu-west-1",
// "cn-north-1", "us-gov-west-1"); the table's pseudo-regions ("aws-global",
// "fips-us-east-1") do not.
[[nodiscard]] bool isRegionName(std::string_view region);

// The regional endpoint of another service of the same partition:
// "<service>.<region>.<dns suffix>", signed for the region itself. An empty
// region sets error to "MissingRegion"; a region that is not a DNS label to
// "InvalidRegion".
[[nodiscard]] Endpoint serviceEndpoint(std::string_view service, std::string_view region);

// Host-style addressing over https: 3 to 63 characters of a-z 0-9 "-",
// starting and ending with a letter or digit (a dotted name would break the
// certificate's wildcard, and cannot be IP-like or hold "..").
[[nodiscard]] bool isHostCompatibleBucket(std::string_view bucket);

struct Addressed {
  std::string host;
  std::string path;  // as sent: each segment percent-encoded once, "/" kept
  std::string signing_region;
};
// Places bucket and key: bucket in the host ("bucket.<endpoint host>", path
// "/key") when host-compatible, else in the path ("/bucket/key"). A bucket
// that is an access-point ARN (arn:PARTITION:s3:REGION:ACCOUNT:accesspoint/NAME,
// or accesspoint:NAME) goes to NAME-ACCOUNT.s3-accesspoint.REGION.<dns suffix>
// with path "/key"; its partition must be the endpoint's ("ConfigurationError"
// "client partition does not match provided ARN partition") and, unless
// use_arn_region, its region the endpoint's signing region ("ConfigurationError"
// "client region does not match provided ARN region"); other malformed ARNs
// fail with "InvalidARNError". An empty key gives the bucket's root.
Result<Addressed> addressRequest(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                                 bool use_arn_region);

}  // namespace storage
