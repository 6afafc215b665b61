// The standard AWS endpoint table for the S3 service, as data. Every listed
// region without an override is served at "s3.<region>.<dns suffix>" and
// signed for itself; the overrides are the global endpoint, the legacy
// external endpoint of us-east-1 and the FIPS pseudo-regions.
#include "storage/endpoints.h"

#include <array>

namespace storage {
namespace {

// Rows such as "aws-global", "s3-external-1" and the "fips-" names match no partition pattern, so
// only their listing here gives them the right host and signing region. Without its row
// "fips-us-east-1" would get the built host s3.fips-us-east-1.amazonaws.com and be signed under
// that name.
constexpr EndpointEntry kAws[] = {
    {"af-south-1", "", ""},
    {"ap-east-1", "", ""},
    {"ap-northeast-1", "", ""},
    {"ap-northeast-2", "", ""},
    {"ap-northeast-3", "", ""},
    {"ap-south-1", "", ""},
    {"ap-south-2", "", ""},
    {"ap-southeast-1", "", ""},
    {"ap-southeast-2", "", ""},
    {"ap-southeast-3", "", ""},
    {"ap-southeast-4", "", ""},
    {"ap-southeast-5", "", ""},
    {"ap-southeast-7", "", ""},
    {"aws-global", "s3.amazonaws.com", "us-east-1"},
    {"ca-central-1", "", ""},
    {"ca-west-1", "", ""},
    {"eu-central-1", "", ""},
    {"eu-central-2", "", ""},
    {"eu-north-1", "", ""},
    {"eu-south-1", "", ""},
    {"eu-south-2", "", ""},
    {"eu-west-1", "", ""},
    {"eu-west-2", "", ""},
    {"eu-west-3", "", ""},
    {"fips-ca-central-1", "s3-fips.ca-central-1.amazonaws.com", "ca-central-1"},
    {"fips-us-east-1", "s3-fips.us-east-1.amazonaws.com", "us-east-1"},
    {"fips-us-east-2", "s3-fips.us-east-2.amazonaws.com", "us-east-2"},
    {"fips-us-west-1", "s3-fips.us-west-1.amazonaws.com", "us-west-1"},
    {"fips-us-west-2", "s3-fips.us-west-2.amazonaws.com", "us-west-2"},
    {"il-central-1", "", ""},
    {"me-central-1", "", ""},
    {"me-south-1", "", ""},
    {"mx-central-1", "", ""},
    {"s3-external-1", "s3-external-1.amazonaws.com", "us-east-1"},
    {"sa-east-1", "", ""},
    {"us-east-1", "", ""},
    {"us-east-2", "", ""},
    {"us-west-1", "", ""},
    {"us-west-2", "", ""},
};

// Both names match the partition's pattern too, so "cn-north-1" becomes
// s3.cn-north-1.amazonaws.com.cn.
constexpr EndpointEntry kAwsCn[] = {
    {"cn-north-1", "", ""},
    {"cn-northwest-1", "", ""},
};

// The two "fips-" names match no pattern, so without these rows they would fall back to the first
// partition.
constexpr EndpointEntry kAwsUsGov[] = {
    {"fips-us-gov-east-1", "s3-fips.us-gov-east-1.amazonaws.com", "us-gov-east-1"},
    {"fips-us-gov-west-1", "s3-fips.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
    {"us-gov-east-1", "", ""},
    {"us-gov-west-1", "", ""},
};

constexpr EndpointEntry kAwsIso[] = {
    {"us-iso-east-1", "", ""},
    {"us-iso-west-1", "", ""},
};

constexpr EndpointEntry kAwsIsoB[] = {
    {"us-isob-east-1", "", ""},
};

// Order matters: the first partition is the fallback for a region that nothing recognises, and
// compiled patterns are paired with partitions by index. A pattern admits regions not listed, such
// as "us-west-9". "us-gov-west-1" does not match the first pattern, since \w takes no hyphen. Only
// "aws" names a global region, so the legacy us-east-1 choice has effect there alone.
constexpr std::array<Partition, 5> kPartitions = {{
    {"aws", R"(^(us|eu|ap|sa|ca|me|af|il|mx)\-\w+\-\d+$)", "amazonaws.com", "aws-global", kAws},
    {"aws-cn", R"(^cn\-\w+\-\d+$)", "amazonaws.com.cn", "", kAwsCn},
    {"aws-us-gov", R"(^us\-gov\-\w+\-\d+$)", "amazonaws.com", "", kAwsUsGov},
    {"aws-iso", R"(^us\-iso\-\w+\-\d+$)", "c2s.ic.gov", "", kAwsIso},
    {"aws-iso-b", R"(^us\-isob\-\w+\-\d+$)", "sc2s.sgov.gov", "", kAwsIsoB},
}};

}  // namespace

// The span views static storage, so pointers and references into the table stay valid.
std::span<const Partition> endpointPartitions() { return kPartitions; }

}  // namespace storage
