#include "mirror/scratch.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace mirror {
namespace {

TEST(ArchiveStamp, IsLocalTimeInFifteenCharacters) {
  using namespace std::chrono;
  const auto at = sys_days{2021y / March / 15} + 14h + 25min + 30s;
  const auto saved = base::env::lookup("TZ");
  constexpr struct {
    const char* tz;
    std::string_view want;
  } kCases[] = {{"UTC0", "20210315-142530"}, {"XYZ-8", "20210315-222530"}, {"ABC+15", "20210314-232530"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    base::env::set("TZ", c.tz);
    EXPECT_EQ(archiveStamp(at), c.want);
  }
  if (saved)
    base::env::set("TZ", *saved);
  else
    base::env::unset("TZ");
}

}  // namespace
}  // namespace mirror
