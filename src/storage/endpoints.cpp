/*
 * Decides which host a request goes to, which path it uses and which region it is signed for.
 * resolveEndpoint() and serviceEndpoint() turn a region into an Endpoint through the partition
 * table, reporting a bad region in its error field. addressRequest() then places bucket and key on
 * that Endpoint, or builds a separate host when the bucket is an access-point ARN. The only state
 * kept is the list of compiled region patterns.
 */
#include "storage/endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "storage/aws_error.h"
#include "storage/signer.h"

namespace storage {
namespace {

constexpr std::string_view kService = "s3";
constexpr std::string_view kAccessPointService = "s3-accesspoint";

// The partition patterns, compiled once; std::regex matching is const and
// safe from several threads.
const std::vector<std::regex>& partitionPatterns() {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    // One pattern per partition in table order, as partitionOf() uses the same index for both.
    for (const Partition& partition : endpointPartitions())
      out.emplace_back(partition.region_regex.begin(), partition.region_regex.end(), std::regex::ECMAScript);
    return out;
  }();
  return patterns;
}

const EndpointEntry* findEntry(const Partition& partition, std::string_view region) {
  const auto it = std::find_if(partition.entries.begin(), partition.entries.end(),
                               [&](const EndpointEntry& entry) { return entry.region == region; });
  return it == partition.entries.end() ? nullptr : &*it;
}

// Each partition is tried by its list and then by its pattern before the next one, so table order
// settles any overlap. Listed names are needed as well because pseudo-regions such as "aws-global"
// do not match a pattern. The fallback needs a table that is not empty.
const Partition& partitionOf(std::string_view region) {
  const auto partitions = endpointPartitions();
  const auto& patterns = partitionPatterns();
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    if (findEntry(partitions[i], region) != nullptr || std::regex_match(region.begin(), region.end(), patterns[i]))
      return partitions[i];
  }
  return partitions.front();
}

const Partition* partitionById(std::string_view id) {
  for (const Partition& partition : endpointPartitions())
    if (partition.id == id) return &partition;
  return nullptr;
}

// Plain ASCII ranges, as std::isalnum depends on the locale and is undefined for negative char
// values.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A region becomes one label of a host name.
bool isDnsLabel(std::string_view text) {
  // The test for empty must come first, since front() and back() need a character. 63 is the DNS
  // limit for one label.
  return !text.empty() && text.size() <= 63 && isAlnum(text.front()) && isAlnum(text.back()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

std::string defaultHost(std::string_view region, const Partition& partition) {
  return fmt::format("{}.{}.{}", kService, region, partition.dns_suffix);
}

base::Error invalidRegionError() { return clientError("InvalidRegion", "invalid region identifier format provided"); }

base::Error invalidArn(std::string_view reason) {
  return clientError("InvalidARNError", fmt::format("invalid Amazon S3 access point ARN, {}", reason));
}

// Views into the ARN text, so they are valid only while the caller's bucket string is.
struct AccessPointArn {
  std::string_view partition, region, account, name;
};

// arn:PARTITION:s3:REGION:ACCOUNT:accesspoint/NAME (or accesspoint:NAME).
// looksLikeArn() has made sure of the four colons after "arn:".
Result<AccessPointArn> parseAccessPointArn(std::string_view arn) {
  std::string_view fields[4];  // partition, service, region, account
  std::string_view resource = arn.substr(4);
  // Each pass cuts off one field. "arn:aws:s3:eu-west-1:123456789012:accesspoint/logs" gives aws,
  // s3, eu-west-1 and 123456789012, and leaves "accesspoint/logs" as the resource.
  for (std::string_view& field : fields) {
    const std::size_t colon = resource.find(':');
    field = resource.substr(0, colon);
    resource.remove_prefix(colon + 1);
  }
  AccessPointArn out{fields[0], fields[2], fields[3], {}};
  if (fields[1] != kService) return std::unexpected(invalidArn("service is not s3"));
  constexpr std::string_view kType = "accesspoint";
  // The size test guarantees a character after the type word for the separator check.
  // "accesspoint/" passes here with an empty name, which the label check below refuses.
  if (resource.size() <= kType.size() || resource.substr(0, kType.size()) != kType ||
      (resource[kType.size()] != '/' && resource[kType.size()] != ':'))
    return std::unexpected(invalidArn("resource is not an access point"));
  out.name = resource.substr(kType.size() + 1);
  if (!isDnsLabel(out.name)) return std::unexpected(invalidArn("access point name is not valid"));
  // Tested apart from the label check, which would also refuse an empty region but with a less
  // exact message.
  if (out.region.empty()) return std::unexpected(invalidArn("region is not set"));
  if (!isDnsLabel(out.region)) return std::unexpected(invalidArn("region is not valid"));
  if (!isDnsLabel(out.account)) return std::unexpected(invalidArn("account id is not valid"));
  return out;
}

// An ARN as the SDKs recognise one: "arn:" and at least five colons in all.
bool looksLikeArn(std::string_view bucket) {
  return bucket.starts_with("arn:") && std::count(bucket.begin(), bucket.end(), ':') >= 5;
}

}  // namespace

Endpoint resolveEndpoint(std::string_view region, UsEast1Endpoint us_east_1) {
  Endpoint endpoint;
  if (region.empty()) return endpoint;
  const Partition& partition = partitionOf(region);
  endpoint.partition = std::string(partition.id);
  std::string_view lookup = region;
  // Only the table lookup switches to the global region; the partition was already chosen from
  // us-east-1 itself.
  if (region == "us-east-1" && us_east_1 == UsEast1Endpoint::Legacy && !partition.global_region.empty())
    lookup = partition.global_region;
  // A listed region returns before the label check, so that check concerns unlisted names only.
  // Empty fields of the entry are filled in from lookup, not from region.
  if (const EndpointEntry* entry = findEntry(partition, lookup)) {
    endpoint.host = entry->hostname.empty() ? defaultHost(lookup, partition) : std::string(entry->hostname);
    endpoint.signing_region = std::string(entry->signing_region.empty() ? lookup : entry->signing_region);
    return endpoint;
  }
  // Set before the check, so an Endpoint with an error still tells its signing region while its
  // host stays empty.
  endpoint.signing_region = std::string(region);
  if (!isDnsLabel(region)) {
    endpoint.error = invalidRegionError();
    return endpoint;
  }
  endpoint.host = defaultHost(region, partition);
  return endpoint;
}

// Looks at the patterns alone and not at the listed entries, which is what leaves the
// pseudo-regions out.
bool isRegionName(std::string_view region) {
  const auto& patterns = partitionPatterns();
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::regex& pattern) {
    return std::regex_match(region.begin(), region.end(), pattern);
  });
}

Endpoint serviceEndpoint(std::string_view service, std::string_view region) {
  Endpoint endpoint;
  endpoint.signing_region = std::string(region);
  // Unlike resolveEndpoint(), an empty region is already an error here.
  if (region.empty()) {
    endpoint.error = missingRegionError();
    return endpoint;
  }
  if (!isDnsLabel(region)) {
    endpoint.error = invalidRegionError();
    return endpoint;
  }
  // Only the partition's id and DNS suffix are used; the host overrides in its entries belong to
  // S3.
  const Partition& partition = partitionOf(region);
  endpoint.partition = std::string(partition.id);
  endpoint.host = fmt::format("{}.{}.{}", service, region, partition.dns_suffix);
  return endpoint;
}

bool isHostCompatibleBucket(std::string_view bucket) {
  // With https a dotted name cannot match the wildcard certificate, so dots
  // (and with them "..", and IP-like names) are ruled out entirely.
  const auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return bucket.size() >= 3 && bucket.size() <= 63 && lower_alnum(bucket.front()) && lower_alnum(bucket.back()) &&
         std::all_of(bucket.begin(), bucket.end(), [&](char c) { return lower_alnum(c) || c == '-'; });
}

// Does not look at endpoint.error, so the caller has to deal with that itself.
Result<Addressed> addressRequest(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                                 bool use_arn_region) {
  Addressed out;
  // For an empty key this is "/", the root of a bucket addressed in the host.
  const std::string key_path = fmt::format("/{}", uriEncode(key, Slash::Keep));
  // Must come first: the colons make an ARN unfit for a host name, so it would otherwise be sent
  // as an ordinary bucket in the path.
  if (looksLikeArn(bucket)) {
    ASSIGN_OR_RETURN(const AccessPointArn arn, parseAccessPointArn(bucket));
    if (arn.partition != endpoint.partition)
      return std::unexpected(configurationError("client partition does not match provided ARN partition"));
    if (!use_arn_region && arn.region != endpoint.signing_region)
      return std::unexpected(configurationError("client region does not match provided ARN region"));
    const Partition* partition = partitionById(arn.partition);
    if (partition == nullptr)  // unreachable: the endpoint's partition is always a known one
      return std::unexpected(configurationError("client partition does not match provided ARN partition"));
    // Built without endpoint.host, from the ARN's own parts:
    // "logs-123456789012.s3-accesspoint.eu-west-1.amazonaws.com".
    out.host =
        fmt::format("{}-{}.{}.{}.{}", arn.name, arn.account, kAccessPointService, arn.region, partition->dns_suffix);
    out.path = key_path;
    // With use_arn_region this may differ from the client's region, and the signature must follow
    // the host the request goes to.
    out.signing_region = std::string(arn.region);
    return out;
  }
  out.signing_region = endpoint.signing_region;
  if (isHostCompatibleBucket(bucket)) {
    // Bucket "my-logs" with key "a/b.txt" gives the host "my-logs.s3.eu-west-1.amazonaws.com" and
    // the path "/a/b.txt"; "my.logs" takes the other branch and gives "/my.logs/a/b.txt".
    out.host = fmt::format("{}.{}", bucket, endpoint.host);
    out.path = key_path;
  } else {
    out.host = endpoint.host;
    // A slash inside the bucket is encoded, so the bucket stays a single path segment.
    out.path = fmt::format("/{}", uriEncode(bucket, Slash::Encode));
    // Without this test an empty key would add its "/" and turn "/bucket" into "/bucket/".
    if (!key.empty()) out.path += key_path;
  }
  return out;
}

}  // namespace storage
