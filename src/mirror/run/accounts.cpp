/*
 * Turns the configured list into the final list of repository URLs. The "urls" entries are copied
 * first and their owner/name keys recorded; each account is then resolved to a name, listed,
 * filtered, sorted and appended, skipping keys already recorded. Account failures become printed
 * lines and Failed outcomes instead of ending the expansion. The pattern, filter and name checks
 * are free functions that keep no state.
 */
#include "mirror/run/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "github/redaction.h"
#include "mirror/repository/locator.h"
#include "mirror/transcript.h"
#include "net/http.h"
#include "net/url.h"

namespace mirror {
namespace {

// The URL is redacted before it is quoted, so the error text carries the redacted form.
base::Error refusedAccount(std::string_view url, std::string_view reason) {
  return base::makeError("LocatorError",
                         fmt::format("refused account URL {}: {}", net::quoted(github::redactedUrl(url)), reason));
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The owner/name a list entry mirrors, letter case ignored; none when the
// URL names no repository.
std::optional<std::string> repositoryKey(std::string_view url, const github::Hosts& hosts) {
  // The key is lower-cased, so "Octo/Repo" and "octo/repo" count as one repository. A URL that
  // does not parse gives no key and therefore takes no part in the duplicate check.
  const auto locator = urlParse(url, hosts);
  if (!locator || (locator->owner.empty() && locator->name.empty())) return std::nullopt;
  return base::asciiLower(fmt::format("{}/{}", locator->owner, locator->name));
}

// How lines and outcomes name an entry: its URL, or "installation".
std::string entryLabel(const AccountEntry& account) {
  return account.installation ? std::string("installation") : github::redactedUrl(account.url);
}

// Names that differ only in letter case fall back to an exact comparison, which keeps the order
// independent of the order GitHub listed them in.
bool byNameIgnoringCase(const github::ListedRepository& a, const github::ListedRepository& b) {
  const std::string la = base::asciiLower(a.name);
  const std::string lb = base::asciiLower(b.name);
  return la != lb ? la < lb : a.name < b.name;
}

// Builds the list; the own login is asked once and kept, its failure too.
class Expansion {
 public:
  Expansion(github::GitHubClient& github, TokenKind token, const github::ListBounds& bounds)
      : github_(github), token_(token), bounds_(bounds) {}

  ExpandedList run(const UrlsListRequest& list) {
    // The entries are copied whole, so duplicates within "urls" stay; the keys recorded below only
    // hold back repositories that come from accounts.
    result_.urls = list.Urls;
    for (const std::string& url : list.Urls) {
      if (auto key = repositoryKey(url, github_.hosts())) seen_.insert(*std::move(key));
    }
    for (const AccountEntry& account : list.accounts) add(account);
    // The result is moved out, so an Expansion serves a single run.
    return std::move(result_);
  }

 private:
  void fail(const AccountEntry& account, base::Error error) {
    printLine(error.text());
    result_.failed.push_back(RepositoryOutcome{account.installation ? entryLabel(account) : account.url,
                                               Outcome::Failed, std::move(error), 0});
  }

  void failListing(const AccountEntry& account, const base::Error& cause) {
    fail(account,
         base::Error(cause.type(), fmt::format("listing {} failed: {}", entryLabel(account), cause.text()), {}, cause));
  }

  Result<std::string> ownLogin() {
    // A failed answer fills the optional too, so later user accounts get the same error without
    // another request.
    if (!own_login_) own_login_ = github::getOwnLogin(github_);
    return *own_login_;
  }

  // Picks the listing by account kind and token. An installation token must branch off before the
  // own login is asked. With a personal token, a name equal to the own login gets the own listing,
  // and other users get their public one.
  Result<github::Listing> listing(std::string_view name) {
    ASSIGN_OR_RETURN(const github::AccountKind kind, github::getAccountKind(github_, name));
    if (kind == github::AccountKind::Organization) return github::listOrganization(github_, name, bounds_);
    if (token_ == TokenKind::Installation) return github::listUser(github_, name, bounds_);
    auto own = ownLogin();
    if (!own)
      return std::unexpected(base::Error(
          own.error().type(), fmt::format("asking the token's own login: {}", own.error().text()), {}, own.error()));
    if (base::equalsIgnoringCase(*own, name)) return github::listOwn(github_, bounds_);
    return github::listUser(github_, name, bounds_);
  }

  // The installation's listing answers only an installation token.
  Result<github::Listing> installationListing() {
    // Returned as an error, this passes through addListing and is reported like a listing that
    // failed.
    if (token_ != TokenKind::Installation)
      return std::unexpected(base::makeError(
          "AccountsError", "not signed in as a GitHub App (REPOMIRROR_GITHUB_APP): a token has no installation"));
    return github::listInstallation(github_, bounds_);
  }

  void add(const AccountEntry& account) {
    if (account.installation) return addListing(account, installationListing());
    auto name = accountName(account.url, github_.hosts());
    if (!name) return fail(account, name.error());
    addListing(account, listing(*name));
  }

  // Handles three endings: no listing at all, a listing cut by a bound, and a listing with an
  // error after some pages. In the last two the repositories already read are still added.
  void addListing(const AccountEntry& account, Result<github::Listing> listed) {
    if (!listed) return failListing(account, listed.error());
    if (listed->cut)
      printLine(fmt::format("listing {} stopped at {}: the rest of the account is not mirrored", entryLabel(account),
                            *listed->cut));
    std::vector<github::ListedRepository>& repositories = listed->repositories;
    // Filtering comes before the duplicate check, so a repository dropped by one account's filters
    // leaves no key behind and a later account entry can still add it.
    std::erase_if(repositories, [&](const github::ListedRepository& r) { return !selected(account, r); });
    std::ranges::sort(repositories, byNameIgnoringCase);
    for (github::ListedRepository& repository : repositories) {
      const auto key = repositoryKey(repository.html_url, github_.hosts());
      // insert reports whether the key was new. A repository without a key cannot be compared and
      // is kept.
      if (key && !seen_.insert(*key).second) continue;
      // This must come before the next line, which moves html_url away.
      result_.pushed_at.emplace(repository.html_url, repository.pushed_at);
      result_.urls.push_back(std::move(repository.html_url));
    }
    // A listing that failed part-way still gave its earlier pages.
    if (listed->error) failListing(account, *listed->error);
  }

  github::GitHubClient& github_;
  TokenKind token_;
  github::ListBounds bounds_;
  ExpandedList result_;
  // Keys of the repositories on the list so far, from "urls" and from the accounts already
  // handled.
  std::set<std::string> seen_;
  // Empty means not asked yet; the Result inside holds either the login or the failure.
  std::optional<Result<std::string>> own_login_;
};

}  // namespace

// Pattern "a*bc" against "abxbc": "a" matches, then "*" is first tried as the empty run. "b"
// matches but "c" meets "x", so the star takes one character more, then another, until "bc"
// matches the end.
bool matchesPattern(std::string_view pattern, std::string_view name) {
  // Greedy with one backtrack point, the last "*": linear in practice and
  // never worse than their product.
  std::size_t p = 0, n = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Stores the pattern position after the star and the name position where its run ends, at
      // first an empty run.
      star = {++p, n};
    } else if (p < pattern.size() && (pattern[p] == '?' || base::asciiLower(pattern[p]) == base::asciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (star) {
      p = star->first;
      // Lengthens the star's run by one character and retries the rest of the pattern from there.
      n = ++star->second;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so only trailing stars may remain: "ab*" matches "ab", while "ab?"
  // does not.
  return p == pattern.size();
}

bool selected(const AccountEntry& account, const github::ListedRepository& repository) {
  if (repository.disabled) return false;
  if (repository.fork && !account.forks) return false;
  if (repository.archived && !account.archived) return false;
  const auto matches = [&](const std::string& pattern) { return matchesPattern(pattern, repository.name); };
  // An empty include list lets every name through to the exclude check, and an exclude match wins
  // over an include match.
  if (!account.include.empty() && std::ranges::none_of(account.include, matches)) return false;
  return std::ranges::none_of(account.exclude, matches);
}

// Checks run from the broad to the narrow, so the reason names the first thing wrong: not a URL,
// another host, a wrong form, then a bad name.
Result<std::string> accountName(std::string_view url, const github::Hosts& hosts) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return std::unexpected(refusedAccount(url, "not a URL"));
  if (!base::equalsIgnoringCase(parsed->host(), hosts.web))
    return std::unexpected(refusedAccount(url, fmt::format("not on {}", hosts.web)));
  if (parsed->scheme() != "https" || !parsed->userinfo().empty() || !parsed->rawQuery().empty() ||
      url.find('#') != std::string_view::npos)
    return std::unexpected(refusedAccount(url, fmt::format("want https://{}/NAME", hosts.web)));
  std::string_view path = parsed->path();
  // At most one slash is taken from each end: "/octo/" becomes "octo", while "/octo/repo" keeps
  // its inner slash and is refused below.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path.find('/') != std::string_view::npos)
    return std::unexpected(refusedAccount(url, fmt::format("want https://{}/NAME, the account alone", hosts.web)));
  // A leading dot is refused as well, so "." and ".." cannot become account names in a request
  // path.
  if (!std::ranges::all_of(path, isNameCharacter) || path.starts_with('.'))
    return std::unexpected(refusedAccount(url, fmt::format("account {} holds other characters than letters, digits, "
                                                           "\"-\", \"_\" and \".\"",
                                                           net::quoted(path))));
  return std::string(path);
}

ExpandedList expandList(const UrlsListRequest& list, github::GitHubClient& github, TokenKind token,
                        const github::ListBounds& bounds) {
  return Expansion(github, token, bounds).run(list);
}

}  // namespace mirror
