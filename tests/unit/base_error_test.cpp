/*
 * Checks the text and type base::fileError derives from an errno value, and how an error wraps and
 * copies another.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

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
  // fileFault looks only at the error it is given; a caller has to follow cause() to reach the
  // inner fault.
  EXPECT_EQ(base::fileFault(outer), nullptr);
  const base::Error copy = outer;  // copies share the immutable state
  EXPECT_EQ(&copy.text(), &outer.text());
}

}  // namespace
