#include "github/redaction.h"

#include <gtest/gtest.h>

#include "net/url.h"

namespace {

TEST(GitHubRedaction, TellsTokensByTheirPrefixes) {
  for (const std::string_view token : {"ghp_abc", "gho_x", "ghu_1", "ghs_Z", "ghr_0", "github_pat_11A_b"})
    EXPECT_TRUE(github::looksLikeToken(token)) << token;
  for (const std::string_view other : {"", "ghp_", "github_pat_", "alice", "GHP_abc", "xghp_abc", "ghx_abc", "gh_abc"})
    EXPECT_FALSE(github::looksLikeToken(other)) << other;
}

TEST(GitHubRedaction, HidesATokenWrittenAsTheUserPartOfAUrl) {
  const struct {
    std::string_view text, want;
  } kCases[] = {
      {"https://ghp_s3cr3t@github.com/O/R", "https://REDACTED@github.com/O/R"},
      {"https://github_pat_11AB_cd@github.com/O/R", "https://REDACTED@github.com/O/R"},
      {"https://gho_s3cr3t:x-oauth-basic@github.com/O/R", "https://REDACTED:x-oauth-basic@github.com/O/R"},
      {"see https://ghs_a@github.com/O/R and http://ghr_b@h/",
       "see https://REDACTED@github.com/O/R and http://REDACTED@h/"},
      // Other user names, and a token elsewhere in the URL, stay as they are.
      {"https://alice@github.com/O/R", "https://alice@github.com/O/R"},
      {"https://alice:pw@github.com/O/R", "https://alice:pw@github.com/O/R"},
      {"https://github.com/ghp_owner/R", "https://github.com/ghp_owner/R"},
      {"https://github.com/O/R?u=ghp_x@y", "https://github.com/O/R?u=ghp_x@y"},
      {"no URL at all", "no URL at all"},
  };
  for (const auto& c : kCases) EXPECT_EQ(github::withTokenUsersRedacted(c.text), c.want) << c.text;
  // A printed URL: the password as before, the token user as well.
  EXPECT_EQ(github::redactedUrl("https://ghp_s3cr3t:pw@github.com/O/R?token=T"),
            "https://REDACTED:xxxxx@github.com/O/R?token=REDACTED");
  EXPECT_EQ(github::redactedUrl("https://alice:pw@github.com/O/R"), "https://alice:xxxxx@github.com/O/R");
  const auto parse_error = net::Url::parse("https://ghp_s3cr3t@github.com/O/R%zz");
  ASSERT_FALSE(parse_error);
  EXPECT_EQ(github::redactedUrlError(parse_error.error()).text(),
            R"(parse "https://REDACTED@github.com/O/R%zz": invalid URL escape "%zz")");
}

}  // namespace
