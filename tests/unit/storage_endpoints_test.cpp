#include "storage/endpoints.h"

#include <gtest/gtest.h>

#include <regex>

#include "storage/aws_error.h"

namespace storage {
namespace {

TEST(Endpoints, ResolveRegionToHostAndSigningRegion) {
  const struct {
    std::string_view region;
    UsEast1Endpoint us_east_1;
    std::string_view host, signing_region, partition;
  } kCases[] = {
      {"eu-west-1", UsEast1Endpoint::Legacy, "s3.eu-west-1.amazonaws.com", "eu-west-1", "aws"},
      {"us-east-1", UsEast1Endpoint::Legacy, "s3.amazonaws.com", "us-east-1", "aws"},
      {"us-east-1", UsEast1Endpoint::Regional, "s3.us-east-1.amazonaws.com", "us-east-1", "aws"},
      {"s3-external-1", UsEast1Endpoint::Legacy, "s3-external-1.amazonaws.com", "us-east-1", "aws"},
      {"aws-global", UsEast1Endpoint::Regional, "s3.amazonaws.com", "us-east-1", "aws"},
      {"fips-us-west-2", UsEast1Endpoint::Legacy, "s3-fips.us-west-2.amazonaws.com", "us-west-2", "aws"},
      // matched by a partition's pattern without being listed
      {"eu-future-9", UsEast1Endpoint::Legacy, "s3.eu-future-9.amazonaws.com", "eu-future-9", "aws"},
      {"cn-north-1", UsEast1Endpoint::Legacy, "s3.cn-north-1.amazonaws.com.cn", "cn-north-1", "aws-cn"},
      {"cn-south-7", UsEast1Endpoint::Legacy, "s3.cn-south-7.amazonaws.com.cn", "cn-south-7", "aws-cn"},
      {"us-gov-west-1", UsEast1Endpoint::Legacy, "s3.us-gov-west-1.amazonaws.com", "us-gov-west-1", "aws-us-gov"},
      {"fips-us-gov-west-1", UsEast1Endpoint::Legacy, "s3-fips.us-gov-west-1.amazonaws.com", "us-gov-west-1",
       "aws-us-gov"},
      {"us-iso-east-1", UsEast1Endpoint::Legacy, "s3.us-iso-east-1.c2s.ic.gov", "us-iso-east-1", "aws-iso"},
      {"us-isob-east-1", UsEast1Endpoint::Legacy, "s3.us-isob-east-1.sc2s.sgov.gov", "us-isob-east-1", "aws-iso-b"},
      // a region of no partition: the commercial partition's default host
      {"mars-1", UsEast1Endpoint::Legacy, "s3.mars-1.amazonaws.com", "mars-1", "aws"},
      {"", UsEast1Endpoint::Legacy, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.region);
    const Endpoint endpoint = resolveEndpoint(c.region, c.us_east_1);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.signing_region, c.signing_region);
    EXPECT_EQ(endpoint.partition, c.partition);
    EXPECT_FALSE(endpoint.error);
  }
}

TEST(Endpoints, RegionThatCannotBeAHostLabelIsAnError) {
  for (const std::string_view region : {"eu west 1", "a.b", "-eu", "eu/1"}) {
    SCOPED_TRACE(region);
    const Endpoint endpoint = resolveEndpoint(region, UsEast1Endpoint::Legacy);
    ASSERT_TRUE(endpoint.error);
    EXPECT_EQ(faultCode(*endpoint.error), "InvalidRegion");
  }
}

TEST(Endpoints, TableIsOrderedAndItsPatternsCompile) {
  const auto partitions = endpointPartitions();
  ASSERT_EQ(partitions.size(), 5U);
  const std::string_view want[] = {"aws", "aws-cn", "aws-us-gov", "aws-iso", "aws-iso-b"};
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    SCOPED_TRACE(partitions[i].id);
    EXPECT_EQ(partitions[i].id, want[i]);
    EXPECT_NO_THROW(std::regex(partitions[i].region_regex.begin(), partitions[i].region_regex.end()));
    EXPECT_FALSE(partitions[i].entries.empty());
  }
}

TEST(Endpoints, BucketAddressing) {
  const Endpoint eu = resolveEndpoint("eu-west-1", UsEast1Endpoint::Legacy);
  const Endpoint global = resolveEndpoint("us-east-1", UsEast1Endpoint::Legacy);
  const Endpoint gov = resolveEndpoint("us-gov-west-1", UsEast1Endpoint::Legacy);
  const struct {
    std::string_view name;
    const Endpoint& endpoint;
    std::string_view bucket, key;
    bool use_arn_region;
    std::string_view host, path, signing_region;  // or the error code and message
    std::string_view error;
  } kCases[] = {
      {"host style", eu, "backups", "owner/repo/20240101-000000.zip", false, "backups.s3.eu-west-1.amazonaws.com",
       "/owner/repo/20240101-000000.zip", "eu-west-1", ""},
      {"dotted name goes in the path", eu, "my.backups", "config.json", false, "s3.eu-west-1.amazonaws.com",
       "/my.backups/config.json", "eu-west-1", ""},
      {"upper case goes in the path", global, "Backups", "config.json", false, "s3.amazonaws.com",
       "/Backups/config.json", "us-east-1", ""},
      {"key encoded once, slashes kept", global, "backups", "a b/c+d%/ü", false, "backups.s3.amazonaws.com",
       "/a%20b/c%2Bd%25/%C3%BC", "us-east-1", ""},
      {"odd bucket encoded as one segment", eu, "a/b c", "k", false, "s3.eu-west-1.amazonaws.com", "/a%2Fb%20c/k",
       "eu-west-1", ""},
      {"no key: the bucket's root", eu, "backups", "", false, "backups.s3.eu-west-1.amazonaws.com", "/", "eu-west-1",
       ""},
      {"no key, path style", eu, "my.backups", "", false, "s3.eu-west-1.amazonaws.com", "/my.backups", "eu-west-1", ""},
      {"access point", eu, "arn:aws:s3:eu-west-1:123456789012:accesspoint/mirror", "a/b.zip", false,
       "mirror-123456789012.s3-accesspoint.eu-west-1.amazonaws.com", "/a/b.zip", "eu-west-1", ""},
      {"access point, colon form", gov, "arn:aws-us-gov:s3:us-gov-west-1:123456789012:accesspoint:ap", "k", false,
       "ap-123456789012.s3-accesspoint.us-gov-west-1.amazonaws.com", "/k", "us-gov-west-1", ""},
      {"access point in another region, allowed", eu, "arn:aws:s3:us-west-2:123456789012:accesspoint/ap", "k", true,
       "ap-123456789012.s3-accesspoint.us-west-2.amazonaws.com", "/k", "us-west-2", ""},
      {"access point in another region", eu, "arn:aws:s3:us-west-2:123456789012:accesspoint/ap", "k", false, "", "", "",
       "ConfigurationError: client region does not match provided ARN region"},
      {"access point in another partition", eu, "arn:aws-cn:s3:cn-north-1:123456789012:accesspoint/ap", "k", true, "",
       "", "", "ConfigurationError: client partition does not match provided ARN partition"},
      {"partition checked before region", eu, "arn:aws-cn:s3:cn-north-1:123456789012:accesspoint/ap", "k", false, "",
       "", "", "ConfigurationError: client partition does not match provided ARN partition"},
      {"not an access point", eu, "arn:aws:s3:eu-west-1:123456789012:bucket/b", "k", false, "", "", "",
       "InvalidARNError: invalid Amazon S3 access point ARN, resource is not an access point"},
      {"another service", eu, "arn:aws:sqs:eu-west-1:123456789012:accesspoint/ap", "k", false, "", "", "",
       "InvalidARNError: invalid Amazon S3 access point ARN, service is not s3"},
      {"no region", eu, "arn:aws:s3::123456789012:accesspoint/ap", "k", false, "", "", "",
       "InvalidARNError: invalid Amazon S3 access point ARN, region is not set"},
      {"no name", eu, "arn:aws:s3:eu-west-1:123456789012:accesspoint/", "k", false, "", "", "",
       "InvalidARNError: invalid Amazon S3 access point ARN, access point name is not valid"},
      {"too few colons: a plain (path-style) bucket", eu, "arn:aws:s3:eu-west-1", "k", false,
       "s3.eu-west-1.amazonaws.com", "/arn%3Aaws%3As3%3Aeu-west-1/k", "eu-west-1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<Addressed> addressed = addressRequest(c.endpoint, c.bucket, c.key, c.use_arn_region);
    if (!c.error.empty()) {
      ASSERT_FALSE(addressed);
      EXPECT_EQ(addressed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(addressed) << addressed.error().text();
    EXPECT_EQ(addressed->host, c.host);
    EXPECT_EQ(addressed->path, c.path);
    EXPECT_EQ(addressed->signing_region, c.signing_region);
  }
}

TEST(Endpoints, HostCompatibleBucketNames) {
  const struct {
    std::string_view bucket;
    bool want;
  } kCases[] = {
      {"backups", true},
      {"a-b-1", true},
      {"abc", true},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
      {"my.backups", false},
      {"Backups", false},
      {"ab", false},
      {"-abc", false},
      {"abc-", false},
      {"192.168.1.1", false},
      {"a..b", false},
      {"a_b", false},
      {"", false},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bucket);
    EXPECT_EQ(isHostCompatibleBucket(c.bucket), c.want);
  }
}

}  // namespace
}  // namespace storage
