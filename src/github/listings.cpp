/*
 * Turns GitHub REST answers into account facts and repository lists. The single lookups fetch one
 * small JSON object and pick a member from it, while the four list functions differ only in their
 * path and page decoder and share one paging loop, listPages. That loop fetches a page, checks
 * where the answer came from, decodes it, moves its repositories into the Listing and takes the
 * next URL from the Link header. Decoding is strict: one malformed repository object refuses its
 * whole page. Failures in the loop go into Listing::error rather than a Result, so the
 * repositories of earlier pages survive.
 */
#include "github/listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "base/ascii.h"
#include "net/bounded_body.h"

namespace github {
namespace {

base::Error gitHubError(std::string text) { return base::makeError("GitHubError", std::move(text)); }

// GET of reference, its 200 body read whole up to limit.
Result<std::string> getSmall(GitHubClient& client, std::string_view reference, std::size_t limit) {
  net::BoundedBody sink(limit, net::BodyOf::Success);
  ASSIGN_OR_RETURN(const net::Response answer, client.fetchFollowingMove(reference, {}, sink));
  if (answer.status != 200) return std::unexpected(net::unexpectedStatusError(answer));
  return sink.take();
}

// With exceptions off, a body that is not JSON comes back as a discarded value, which gets the
// same error as valid JSON of another kind, such as a list. what only names the answer in that
// text.
Result<nlohmann::json> parsedObject(std::string_view body, std::string_view what) {
  nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object())
    return std::unexpected(gitHubError(fmt::format("the {} answer is not a JSON object", what)));
  return document;
}

// Null stands for absent and for not a text alike. The pointer refers into object, so it holds
// only while object lives unchanged; callers copy the text out.
const std::string* textMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A boolean member: false when absent or null; nullopt when of another kind.
std::optional<bool> flagMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Reads the three required texts first, so that the later errors can name the repository by its
// full_name.
Result<ListedRepository> listedRepository(const nlohmann::json& item) {
  if (!item.is_object()) return std::unexpected(gitHubError("an element of the list is not an object"));
  const std::string* name = textMember(item, "name");
  const std::string* full_name = textMember(item, "full_name");
  const std::string* html_url = textMember(item, "html_url");
  if (name == nullptr || full_name == nullptr || html_url == nullptr)
    return std::unexpected(gitHubError("a repository without a name, full_name or html_url"));
  // The values are matched to the fields by position, so the order of ListedRepository's fields
  // matters here: name, full_name, html_url, the three flags, then pushed_at.
  ListedRepository repository{*name, *full_name, *html_url, false, false, false, ""};
  const auto fork = flagMember(item, "fork");
  const auto archived = flagMember(item, "archived");
  const auto disabled = flagMember(item, "disabled");
  // Tests whether the flags could be read, not whether they are true: an empty optional means a
  // value of the wrong kind. This must come before the dereferences below.
  if (!fork || !archived || !disabled)
    return std::unexpected(gitHubError(
        fmt::format("repository {}: fork, archived or disabled is not a boolean", net::quoted(*full_name))));
  repository.fork = *fork;
  repository.archived = *archived;
  repository.disabled = *disabled;
  if (const auto pushed = item.find("pushed_at"); pushed != item.end() && !pushed->is_null()) {
    if (!pushed->is_string())
      return std::unexpected(
          gitHubError(fmt::format("repository {}: pushed_at is not a text", net::quoted(*full_name))));
    repository.pushed_at = pushed->get<std::string>();
  }
  return repository;
}

// Stops at the first element that does not decode and leaves those before it in into. A caller
// that wants all or nothing passes an empty vector and drops it on failure, as listPages does.
Status appendRepositories(const nlohmann::json& list, std::vector<ListedRepository>& into) {
  for (const nlohmann::json& item : list) {
    ASSIGN_OR_RETURN(ListedRepository repository, listedRepository(item));
    into.push_back(std::move(repository));
  }
  return base::ok();
}

// The Link header's grammar (RFC 8288 section 3), as far as finding a
// relation needs it. Hand-written: no library at hand parses Link headers.
class LinkReader {
 public:
  explicit LinkReader(std::string_view text) : text_(text) {}

  // The next link's target and whether one of its rel values is relation;
  // nullopt at the end or at a malformed link (the rest is not guessed at).
  std::optional<std::pair<std::string, bool>> next(std::string_view relation) {
    // Commas are skipped along with blanks, so this steps over the separator left by the previous
    // call and over empty list elements.
    skip(" \t,");
    if (at_ >= text_.size() || text_[at_] != '<') return std::nullopt;
    // The target runs to the closing bracket whatever it holds, so a comma or semicolon inside the
    // URL does not split the link.
    const std::size_t close = text_.find('>', at_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string target(text_.substr(at_ + 1, close - at_ - 1));
    at_ = close + 1;
    bool related = false;
    for (;;) {
      skip(" \t");
      // Anything but a semicolon ends this link. A comma stays unread for the next call; other
      // stray text makes that call return nullopt.
      if (at_ >= text_.size() || text_[at_] != ';') break;
      ++at_;
      skip(" \t");
      // With no delimiter left this is npos: substr then takes the rest of the text, and the min
      // below brings at_ back to the text's end.
      const std::size_t name_end = text_.find_first_of("=;, \t", at_);
      const std::string name = base::asciiLower(text_.substr(at_, name_end - at_));
      at_ = std::min(name_end, text_.size());
      skip(" \t");
      std::string value;
      if (at_ < text_.size() && text_[at_] == '=') {
        ++at_;
        skip(" \t");
        value = parameterValue();
      }
      // Keeps an earlier match, so a second rel parameter cannot undo it. A rel without "=" has an
      // empty value and matches nothing.
      if (name == "rel") related = related || hasRelation(value, relation);
    }
    return std::pair{std::move(target), related};
  }

 private:
  void skip(std::string_view blanks) {
    while (at_ < text_.size() && blanks.find(text_[at_]) != std::string_view::npos) ++at_;
  }

  // A quoted string (backslash escapes) or a token up to ";" or ",".
  std::string parameterValue() {
    std::string value;
    if (at_ < text_.size() && text_[at_] == '"') {
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        // Steps onto the escaped character, so that an escaped quote is added to the value instead
        // of ending it.
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        value += text_[at_];
      }
      if (at_ < text_.size()) ++at_;  // the closing quote
      return value;
    }
    while (at_ < text_.size() && text_[at_] != ';' && text_[at_] != ',') value += text_[at_++];
    return std::string(base::trimBlanks(value));
  }

  // Compares whole words: for "prev next" the first pass takes characters 0 to 3, the second 5 to
  // 8, which match "next". A longer word that merely contains the relation does not match.
  static bool hasRelation(std::string_view values, std::string_view relation) {
    std::size_t at = 0;
    while (at < values.size()) {
      const std::size_t start = values.find_first_not_of(" \t", at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(values.find_first_of(" \t", start), values.size());
      if (base::equalsIgnoringCase(values.substr(start, end - start), relation)) return true;
      at = end;
    }
    return false;
  }

  // A view, not a copy: the header value must outlive the reader.
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// The type is compared exactly, case included. Any other text is quoted in the error, and an
// absent or non-text type is reported as missing.
Result<AccountKind> getAccountKind(GitHubClient& client, std::string_view name) {
  ASSIGN_OR_RETURN(const std::string body, getSmall(client, fmt::format("users/{}", name), kMaxAccountAnswer));
  ASSIGN_OR_RETURN(const nlohmann::json account, parsedObject(body, "account"));
  const std::string* type = textMember(account, "type");
  if (type != nullptr && *type == "Organization") return AccountKind::Organization;
  if (type != nullptr && *type == "User") return AccountKind::User;
  return std::unexpected(gitHubError(fmt::format("the account is neither an organisation nor a user (type {})",
                                                 type != nullptr ? net::quoted(*type) : std::string("missing"))));
}

Result<std::string> getOwnLogin(GitHubClient& client) {
  ASSIGN_OR_RETURN(const std::string body, getSmall(client, "user", kMaxAccountAnswer));
  ASSIGN_OR_RETURN(const nlohmann::json user, parsedObject(body, "user"));
  const std::string* login = textMember(user, "login");
  // An empty login is refused like an absent one, so a successful result is never empty.
  if (login == nullptr || login->empty()) return std::unexpected(gitHubError("the user answer has no login"));
  return *login;
}

Status decodeRepositoryArray(std::string_view body, std::vector<ListedRepository>& into) {
  const nlohmann::json list = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded() || !list.is_array()) return std::unexpected(gitHubError("not a JSON list"));
  return appendRepositories(list, into);
}

Status decodeRepositoryMember(std::string_view body, std::string_view key, std::vector<ListedRepository>& into) {
  const nlohmann::json page = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (page.is_discarded() || !page.is_object()) return std::unexpected(gitHubError("not a JSON object"));
  const auto list = page.find(key);
  if (list == page.end() || !list->is_array())
    return std::unexpected(gitHubError(fmt::format("no list {}", net::quoted(key))));
  return appendRepositories(*list, into);
}

// The first matching link wins, in the order of the header values. A malformed link ends the
// search of its own value only; later values are still read.
std::optional<std::string> nextLink(const std::vector<std::string>& link_values) {
  for (const std::string& value : link_values) {
    LinkReader reader(value);
    while (auto link = reader.next("next")) {
      if (link->second) return std::move(link->first);
    }
  }
  return std::nullopt;
}

// Each round either returns or sets url to a next page that is on the API and has not been asked
// for, so the loop cannot circle. The page bound limits the number of rounds.
Listing listPages(GitHubClient& client, std::string_view first, const PageDecoder& decode, const ListBounds& bounds) {
  Listing listing;
  const net::Url& api = client.hosts().api;
  auto page_url = api.resolve(first);
  if (!page_url) {
    listing.error = net::redactedUrlError(page_url.error());
    return listing;
  }
  std::set<std::string> read;  // the pages asked for, to tell a loop
  // pages counts finished pages, so the failing one is pages + 1. A bad link found after page 3
  // was counted is thus reported as page 4, the page that could not be read.
  const auto failPage = [&](const std::string& url, std::string_view reason) {
    listing.error = gitHubError(fmt::format("page {} ({}): {}", listing.pages + 1, net::redactedUrl(url), reason));
  };
  std::string url = page_url->toString();
  for (;;) {
    // Tested before the fetch. A listing whose last page is exactly the bound has already returned
    // for want of a next link, so it is not marked as cut.
    if (listing.pages == bounds.pages) {
      listing.cut = fmt::format("{} pages", bounds.pages);
      return listing;
    }
    read.insert(url);
    net::BoundedBody sink(bounds.page_bytes, net::BodyOf::Success);
    auto answer = client.fetchFollowingMove(url, {}, sink);
    if (!answer) {
      failPage(url, answer.error().text());
      return listing;
    }
    if (answer->status != 200) {
      failPage(url, net::unexpectedStatusError(*answer).text());
      return listing;
    }
    // The fetch may have followed a move, so the address that answered is checked too, before its
    // body is decoded.
    if (!onApi(api, answer->url)) {
      failPage(url, "answered from outside the API");
      return listing;
    }
    // A fresh vector for each page: when decode fails half-way, nothing of that page reaches the
    // listing.
    std::vector<ListedRepository> page;
    if (auto decoded = decode(sink.body(), page); !decoded) {
      failPage(url, decoded.error().text());
      return listing;
    }
    ++listing.pages;
    // Cannot wrap below zero, since a page is trimmed to the room left before it is added. With a
    // bound of 250 and 200 held, a page of 100 finds room for 50, is cut to 50 and marks the
    // listing as cut.
    const std::size_t room = bounds.repositories - listing.repositories.size();
    const bool overflow = page.size() > room;
    if (overflow) page.resize(room);
    std::move(page.begin(), page.end(), std::back_inserter(listing.repositories));
    const auto next = nextLink(answer->headers.values("Link"));
    // A full list counts as cut only if something was left out: with a bound of 200, two pages of
    // 100 are complete when the second has no next link, and cut when it has one.
    if (overflow || (next && listing.repositories.size() == bounds.repositories)) {
      listing.cut = fmt::format("{} repositories", bounds.repositories);
      return listing;
    }
    if (!next) return listing;
    // Resolved against the address that answered, which after a move is not the one asked for, so
    // a relative link lands correctly.
    auto next_url = answer->url.resolve(*next);
    if (!next_url) {
      failPage(*next, "the next page's link does not parse");
      return listing;
    }
    // The same written form that read stores, so the loop test below compares like with like.
    url = next_url->toString();
    if (!onApi(api, *next_url)) {
      failPage(url, "the next page is not on the API");
      return listing;
    }
    if (read.contains(url)) {
      failPage(url, "the next page was read before: the pages loop");
      return listing;
    }
  }
}

// name goes into the path as it stands, so it must have been checked before; the same holds for
// listUser.
Listing listOrganization(GitHubClient& client, std::string_view name, const ListBounds& bounds) {
  return listPages(client, fmt::format("orgs/{}/repos?type=all&per_page=100", name), decodeRepositoryArray, bounds);
}

Listing listUser(GitHubClient& client, std::string_view name, const ListBounds& bounds) {
  return listPages(client, fmt::format("users/{}/repos?type=owner&per_page=100", name), decodeRepositoryArray, bounds);
}

Listing listOwn(GitHubClient& client, const ListBounds& bounds) {
  return listPages(client, "user/repos?affiliation=owner&per_page=100", decodeRepositoryArray, bounds);
}

// This endpoint wraps its array in an object, so the lambda fixes the key to fit
// decodeRepositoryMember to the PageDecoder signature.
Listing listInstallation(GitHubClient& client, const ListBounds& bounds) {
  const PageDecoder decode = [](std::string_view body, std::vector<ListedRepository>& into) {
    return decodeRepositoryMember(body, "repositories", into);
  };
  return listPages(client, "installation/repositories?per_page=100", decode, bounds);
}

}  // namespace github
