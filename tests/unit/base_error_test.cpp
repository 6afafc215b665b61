#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/env.h"

namespace {

TEST(BaseError, CarriesTypeTextDetailAndCause) {
  const base::Error inner = base::fileError("open", "/tmp/a/b.zip", ENOENT);
  EXPECT_EQ(inner.text(), "open /tmp/a/b.zip: no such file or directory");
  EXPECT_EQ(inner.type(), "PathError");
  ASSERT_NE(base::fileFault(inner), nullptr);
  EXPECT_EQ(base::fileFault(inner)->err, ENOENT);

  const base::Error outer("Outer", "outer failed", {}, inner);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  EXPECT_EQ(base::fileFault(outer), nullptr);
  const base::Error copy = outer;  // copies share the immutable state
  EXPECT_EQ(&copy.text(), &outer.text());
}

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
