#include <gtest/gtest.h>

#include "net/http.h"

namespace {

constexpr struct {
  std::string_view url, want;
} kRedact[] = {
    {"https://codeload.github.com/a/b/zip/main?token=ABC", "https://codeload.github.com/a/b/zip/main?token=REDACTED"},
    {"https://h/p?x=1&token=ABC&y=2#f", "https://h/p?x=1&token=REDACTED&y=2#f"},
    {"https://user:secret@h/p", "https://user:xxxxx@h/p"},
    {"https://h/p?tokens=keep", "https://h/p?tokens=keep"},
    {"https://h/p", "https://h/p"},
};

TEST(NetRedact, HidesQueryTokensAndPasswords) {
  for (const auto& c : kRedact) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::redactedUrl(c.url), c.want);
  }
}

}  // namespace
