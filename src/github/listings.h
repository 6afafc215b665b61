// Listing an account's repositories: whether a name is an organisation or a
// user (GET users/NAME), the token's own login (GET user), and the paged
// repository listings, each page's Link rel="next" followed to the end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "github/client.h"
#include "net/http.h"

namespace github {

// A page holds at most 100 repositories (per_page=100) of some 6 KB of JSON
// each; 8 MiB leaves room for fatter objects and is still a bounded read.
inline constexpr std::size_t kMaxPageBytes = 8 * 1024 * 1024;
// An account or user object is about 2 KB.
inline constexpr std::size_t kMaxAccountAnswer = 64 * 1024;
// Per listing: no account is this large, and the list stays in memory.
inline constexpr std::size_t kMaxListedRepositories = 100'000;
inline constexpr std::size_t kMaxListedPages = 1'000;

// What a listing keeps of a repository object.
struct ListedRepository {
  std::string name;       // "name"
  std::string full_name;  // "full_name": OWNER/NAME
  std::string html_url;   // "html_url": the web page, the list entry it becomes
  bool fork = false;
  bool archived = false;
  bool disabled = false;
  std::string pushed_at;  // "pushed_at" as GitHub writes it, "" when null or absent
};

enum class AccountKind { User, Organization };

// GET users/NAME: "type" "Organization" is an organisation, "User" a user.
// Errors: the transport's, unexpectedStatusError (404: no such account),
// "GitHubError" for an answer that is not such an object. name goes into the
// path unescaped: check it first.
Result<AccountKind> getAccountKind(GitHubClient& client, std::string_view name);

// GET user: the token's own login. An installation token gets 403 here, so
// never ask with one. Errors as getAccountKind's.
Result<std::string> getOwnLogin(GitHubClient& client);

// Appends the repositories of one page's body to into, or fails with type
// "GitHubError" saying what is wrong with the page.
using PageDecoder = std::function<Status(std::string_view body, std::vector<ListedRepository>& into)>;

// A page that is a JSON array of repository objects (the organisation and
// user listings). Each object needs the texts "name", "full_name" and
// "html_url"; "fork", "archived", "disabled" are booleans when present,
// "pushed_at" a text or null.
Status decodeRepositoryArray(std::string_view body, std::vector<ListedRepository>& into);
// A page that is an object holding such an array under key (the
// installation listing's "repositories").
Status decodeRepositoryMember(std::string_view body, std::string_view key, std::vector<ListedRepository>& into);

struct ListBounds {
  std::size_t repositories = kMaxListedRepositories;
  std::size_t pages = kMaxListedPages;
  std::size_t page_bytes = kMaxPageBytes;
};

// What a listing read. A listing that fails part-way keeps what its earlier
// pages gave.
struct Listing {
  std::vector<ListedRepository> repositories;  // in the order the pages gave them
  std::optional<base::Error> error;            // the listing failed
  std::optional<std::string> cut;              // a bound ended it: "1000 pages", "100000 repositories"
  std::size_t pages = 0;                       // pages read
};

// Reads first (resolved against the API root) and then each page its
// predecessor's Link names as rel="next", through decode. Only pages on the
// API (onApi) are asked for; a next page elsewhere, one already read (a
// loop), a status other than 200, a body over bounds.page_bytes or one decode
// refuses ends the listing with an error naming the page. More repositories
// or pages than the bounds end it with cut set.
Listing listPages(GitHubClient& client, std::string_view first, const PageDecoder& decode,
                  const ListBounds& bounds = {});

// orgs/NAME/repos?type=all&per_page=100
Listing listOrganization(GitHubClient& client, std::string_view name, const ListBounds& bounds = {});
// users/NAME/repos?type=owner&per_page=100 (public repositories only)
Listing listUser(GitHubClient& client, std::string_view name, const ListBounds& bounds = {});
// user/repos?affiliation=owner&per_page=100: the token's own user, private
// repositories included.
Listing listOwn(GitHubClient& client, const ListBounds& bounds = {});
// installation/repositories?per_page=100: what a GitHub App's installation
// may read. Only an installation token is answered.
Listing listInstallation(GitHubClient& client, const ListBounds& bounds = {});

// The target of the rel="next" link among the Link header values (RFC 8288:
// `<URL>; rel="next", <URL>; rel="last"`, rel values separated by blanks,
// quoted or not, relation names compared without regard to case), or none.
[[nodiscard]] std::optional<std::string> nextLink(const std::vector<std::string>& link_values);

}  // namespace github
