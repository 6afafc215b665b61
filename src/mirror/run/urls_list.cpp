/*
 * Decodes the list document in up to two passes over the same text. The binder fills "urls" first
 * and decides whether the document is acceptable at all; only then, and only if the text could
 * hold the key, are the accounts parsed separately under stricter rules. That order matters,
 * because the second pass treats a document it cannot parse as one without accounts. Each entry's
 * checks put its position and, where there is one, its URL in the error.
 */
#include "mirror/run/urls_list.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_bind.h"
#include "base/json_scan.h"
#include "net/url.h"

namespace mirror {
namespace {

base::Error accountsError(std::string text) { return base::makeError("AccountsError", std::move(text)); }

// "accounts[I]", with the entry's URL when it has one.
std::string entryName(std::size_t index, const nlohmann::json& entry) {
  // This runs before the entry's kind is checked, so it must cope with any JSON value: a text is
  // its own URL, an object may have one, and everything else falls back to the bare index.
  const nlohmann::json* url = &entry;
  if (entry.is_object()) {
    const auto it = entry.find("url");
    url = it != entry.end() ? &*it : nullptr;
  }
  if (url != nullptr && url->is_string())
    return fmt::format("accounts[{}] {}", index, net::quoted(url->get_ref<const std::string&>()));
  return fmt::format("accounts[{}]", index);
}

// The whole list is refused at the first element that is not a text; an empty list is accepted.
// The name comes from entryName and only serves the messages.
Result<std::vector<std::string>> patterns(const nlohmann::json& value, std::string_view key, const std::string& name) {
  if (!value.is_array()) return std::unexpected(accountsError(fmt::format("{}: \"{}\" is not a list", name, key)));
  std::vector<std::string> out;
  for (const nlohmann::json& pattern : value) {
    if (!pattern.is_string())
      return std::unexpected(accountsError(fmt::format("{}: \"{}\" holds a value that is not a text", name, key)));
    out.push_back(pattern.get<std::string>());
  }
  return out;
}

Result<AccountEntry> accountEntry(std::size_t index, const nlohmann::json& entry) {
  const std::string name = entryName(index, entry);
  // The short form takes both forks and archived repositories with no patterns, the same as an
  // object holding only "url".
  if (entry.is_string()) return AccountEntry{entry.get<std::string>(), true, true, {}, {}};
  if (!entry.is_object())
    return std::unexpected(accountsError(fmt::format("{}: neither a URL text nor an object", name)));
  AccountEntry account;
  // Presence is tracked apart from the text, so an empty "url" still counts as given. The rule
  // joining the two keys can only be checked once the loop has seen them all.
  bool has_url = false;
  bool installation = false;
  for (const auto& [key, value] : entry.items()) {
    if (key == "url") {
      if (!value.is_string()) return std::unexpected(accountsError(fmt::format("{}: \"url\" is not a text", name)));
      account.url = value.get<std::string>();
      has_url = true;
    } else if (key == "installation") {
      if (!value.is_boolean())
        return std::unexpected(accountsError(fmt::format("{}: \"installation\" is not true or false", name)));
      installation = value.get<bool>();
    } else if (key == "forks" || key == "archived") {
      if (!value.is_boolean())
        return std::unexpected(accountsError(fmt::format("{}: \"{}\" is not true or false", name, key)));
      (key == "forks" ? account.forks : account.archived) = value.get<bool>();
    } else if (key == "include" || key == "exclude") {
      ASSIGN_OR_RETURN(std::vector<std::string> list, patterns(value, key, name));
      (key == "include" ? account.include : account.exclude) = std::move(list);
    } else {
      return std::unexpected(accountsError(fmt::format("{}: unknown key {}", name, net::quoted(key))));
    }
  }
  // "installation": false beside a "url" is an ordinary account; only true excludes the URL.
  if (installation && has_url)
    return std::unexpected(
        accountsError(fmt::format("{}: \"installation\" lists no account: leave out \"url\"", name)));
  if (!has_url && !installation) return std::unexpected(accountsError(fmt::format("{}: no \"url\"", name)));
  account.installation = installation;
  return account;
}

// The "accounts" member of a document the binder has accepted.
Result<std::vector<AccountEntry>> decodeAccounts(std::string_view document) {
  ASSIGN_OR_RETURN(const base::json::Scanned scanned, base::json::scan(document));
  const std::string text =
      scanned.repairs.empty() ? std::string(document) : base::json::repaired(document, scanned.repairs);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value. A document that is just
  // null also ends here, with no accounts.
  if (parsed.is_discarded() || !parsed.is_object()) return std::vector<AccountEntry>{};
  // The lookup sees unescaped keys and is exact in letter case, so "Accounts" is ignored, unlike
  // the binder's "urls".
  const auto accounts = parsed.find("accounts");
  if (accounts == parsed.end() || accounts->is_null()) return std::vector<AccountEntry>{};
  if (!accounts->is_array()) return std::unexpected(accountsError("accounts: not a list"));
  std::vector<AccountEntry> out;
  // The index in messages counts from zero, and the first bad entry ends the decoding.
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    ASSIGN_OR_RETURN(AccountEntry entry, accountEntry(i, (*accounts)[i]));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<UrlsListRequest> decodeUrlsList(std::string_view document) {
  UrlsListRequest request;
  const auto target = base::json::Struct("UrlsListRequest", "main.UrlsListRequest").texts("urls", request.Urls);
  RETURN_IF_ERROR(base::json::decode(document, target));
  // Most documents have no accounts; one that names the key only through
  // escapes ("\u0061ccounts") still holds a "\u".
  if (document.find("accounts") == std::string_view::npos && document.find("\\u") == std::string_view::npos)
    return request;
  // A match may be a false alarm, such as a URL containing "accounts"; the cost is a second parse
  // that finds no such key.
  ASSIGN_OR_RETURN(request.accounts, decodeAccounts(document));
  return request;
}

}  // namespace mirror
