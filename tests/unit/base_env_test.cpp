/*
 * Checks that base::env::get reads an unset variable as "", that lookup tells unset from set but
 * empty, and that surrounding spaces survive set and get.
 */
#include "base/env.h"

#include <gtest/gtest.h>

namespace {

TEST(BaseEnv, UnsetReadsEmptyAndLookupTellsApart) {
  base::env::unset("REPOMIRROR_TEST_VAR");
  EXPECT_EQ(base::env::get("REPOMIRROR_TEST_VAR"), "");
  EXPECT_FALSE(base::env::lookup("REPOMIRROR_TEST_VAR").has_value());
  base::env::set("REPOMIRROR_TEST_VAR", "");
  EXPECT_EQ(base::env::lookup("REPOMIRROR_TEST_VAR"), std::optional<std::string>(""));
  base::env::set("REPOMIRROR_TEST_VAR", " v ");
  EXPECT_EQ(base::env::get("REPOMIRROR_TEST_VAR"), " v ");
  base::env::unset("REPOMIRROR_TEST_VAR");
}

}  // namespace
