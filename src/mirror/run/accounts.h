// The run's list from its two sources: the "urls" entries as written, then
// the repositories of each of the "accounts", listed from GitHub
// (github/listings.h), filtered, ordered and freed of repositories already
// on the list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "github/client.h"
#include "github/hosts.h"
#include "github/listings.h"
#include "mirror/run/report.h"
#include "mirror/run/urls_list.h"

namespace mirror {

// What kind of token the run holds. GitHub answers an App's installation
// token with 403 at GET /user, so the own login is never asked with one.
enum class TokenKind { Personal, Installation };

// Whether name matches pattern: "*" any run of characters, "?" any one
// character, every other character itself with ASCII letter case ignored.
[[nodiscard]] bool matchesPattern(std::string_view pattern, std::string_view name);

// Whether the account's filters keep repository: never a disabled one; a
// fork only with forks, an archived one only with archived; its name
// matching an include pattern (when there are any) and no exclude pattern.
[[nodiscard]] bool selected(const AccountEntry& account, const github::ListedRepository& repository);

// The account name of url, "https://WEB/NAME" with an optional "/", WEB the
// hosts' web host (letter case ignored). Fails (type "LocatorError",
// `refused account URL "URL": REASON`) for another host or form, and for a
// name of other characters than letters, digits, "-", "_" and ".".
Result<std::string> accountName(std::string_view url, const github::Hosts& hosts);

struct ExpandedList {
  std::vector<std::string> urls;  // "urls" in order and as written, then each account's repositories
  // The listings' pushed_at of the listed entries, by URL; "" when the
  // listing had none. No "urls" entry is here: a listed repository equal to
  // one was dropped.
  std::map<std::string, std::string, std::less<>> pushed_at;
  std::vector<RepositoryOutcome> failed;  // one Failed outcome per account that was refused or not listed
};

// Lists what the accounts hold and builds the run's list. For each account
// in order: its name (accountName), its kind (GET users/NAME), and its
// listing: an organisation's, a user's public repositories, or, when the
// user is the token's own login (GET user, asked at most once, only when a
// user account is listed and never with an installation token), the own
// listing with private repositories. Each account's repositories that pass
// its filters follow in name order (letter case ignored), each as its
// html_url, without those whose owner/name (letter case ignored) came
// before. Prints one line for an account refused or not listed (it keeps
// the repositories of the pages already read) and one for a listing a bound
// cut. The installation entry lists the App installation's repositories
// (installation tokens only; with another token it fails like a listing).
// Never fails.
[[nodiscard]] ExpandedList expandList(const UrlsListRequest& list, github::GitHubClient& github, TokenKind token,
                                      const github::ListBounds& bounds = {});

}  // namespace mirror
