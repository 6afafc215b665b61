/*
 * Pins down decodeUrlsList(), which turns a JSON text into URLs and account entries, or into an
 * error with a type and a text. The tables cover accepted documents, refused ones with their exact
 * message, and the stricter rules for accounts. A last test feeds it damaged copies of a valid
 * list. Each document is decoded on its own, with no state carried between rows.
 */
#include "mirror/run/urls_list.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirror {
namespace {

using Urls = std::vector<std::string>;

// The key "urls" matches in any letter case, and a later match replaces an earlier one:
// "urls":["a"] followed by "URLS":["b"] gives just b, and a later null clears the list. A null
// inside the list keeps its place, so [null,"a",null] still has three elements. Under other keys
// even 1e999, too large for a double, does no harm.
TEST(UrlsList, DecodesTheListDocument) {
  const struct {
    std::string document;
    Urls want;
  } cases[] = {
      {"null", {}},
      {" \t\r\nnull\r\n", {}},
      {"{}", {}},
      {R"({"urls":null})", {}},
      {R"({"urls":[]})", {}},
      {R"({"other":{"x":[1,{"y":null},true]},"urls":["a"],"more":1e999})", {"a"}},
      {R"({"urls":["b","a","b"]})", {"b", "a", "b"}},
      {R"({"URLS":["a"]})", {"a"}},
      {R"({"Urls":["a"]})", {"a"}},
      {R"({"uRlS":["a"]})", {"a"}},
      {"{\"url\xC5\xBF\":[\"a\"]}", {"a"}},  // U+017F folds to s, as in Go
      {R"({"url":["a"],"urls ":["b"],"urlss":["c"]})", {}},
      {R"({"urls":["a"],"urls":["b","c"]})", {"b", "c"}},
      {R"({"urls":["a"],"URLS":["b"]})", {"b"}},
      {R"({"URLS":["b"],"urls":["a"]})", {"a"}},
      {R"({"urls":["a"],"urls":null})", {}},
      {R"({"urls":[null,"a",null]})", {"", "a", ""}},
      {R"({"urls":["https:\/\/github.com\/o\/r","\u00e9\"\\"]})", {"https://github.com/o/r", "\xC3\xA9\"\\"}},
      {"\n{\n  \"urls\": [\n    \"https://github.com/o/r\"\n  ]\n}\n", {"https://github.com/o/r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto decoded = decodeUrlsList(c.document);
    // An ASSERT, because the next line reads through the result; it ends the test at the first row
    // that fails.
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->Urls, c.want);
  }
}

// The whole text must be valid JSON before types count: {"urls":[1],"x": gives the syntax error,
// not the one about the number. A wrong value for the list is reported against []string, a wrong
// element against string, and the field is written "urls" even when the document says "URLS".
TEST(UrlsList, FailsNamingTheKindFieldAndTypeOrTheOffendingCharacter) {
  // A stray byte is shown as the character with that code: the byte order mark starts with 0xEF,
  // so the message has 'ï' (U+00EF).
  const struct {
    std::string document, type, want;
  } cases[] = {
      {"[]", "UnmarshalTypeError", "json: cannot unmarshal array into Go value of type main.UrlsListRequest"},
      {R"("urls")", "UnmarshalTypeError", "json: cannot unmarshal string into Go value of type main.UrlsListRequest"},
      {"42", "UnmarshalTypeError", "json: cannot unmarshal number into Go value of type main.UrlsListRequest"},
      {"true", "UnmarshalTypeError", "json: cannot unmarshal bool into Go value of type main.UrlsListRequest"},
      {"false", "UnmarshalTypeError", "json: cannot unmarshal bool into Go value of type main.UrlsListRequest"},
      {R"({"urls":"a"})", "UnmarshalTypeError",
       "json: cannot unmarshal string into Go struct field UrlsListRequest.urls of type []string"},
      {R"({"urls":1})", "UnmarshalTypeError",
       "json: cannot unmarshal number into Go struct field UrlsListRequest.urls of type []string"},
      {R"({"urls":{}})", "UnmarshalTypeError",
       "json: cannot unmarshal object into Go struct field UrlsListRequest.urls of type []string"},
      {R"({"urls":true})", "UnmarshalTypeError",
       "json: cannot unmarshal bool into Go struct field UrlsListRequest.urls of type []string"},
      {R"({"urls":["a",1,"b"]})", "UnmarshalTypeError",
       "json: cannot unmarshal number into Go struct field UrlsListRequest.urls of type string"},
      {R"({"URLS":[["a"]]})", "UnmarshalTypeError",
       "json: cannot unmarshal array into Go struct field UrlsListRequest.urls of type string"},
      {R"({"urls":[{}]})", "UnmarshalTypeError",
       "json: cannot unmarshal object into Go struct field UrlsListRequest.urls of type string"},
      {R"({"urls":[false]})", "UnmarshalTypeError",
       "json: cannot unmarshal bool into Go struct field UrlsListRequest.urls of type string"},
      {"\xEF\xBB\xBF{\"urls\":[]}", "SyntaxError", "invalid character 'ï' looking for beginning of value"},
      {"\f{\"urls\":[]}", "SyntaxError", R"(invalid character '\f' looking for beginning of value)"},
      {"", "SyntaxError", "unexpected end of JSON input"},
      {R"({"urls":["a")", "SyntaxError", "unexpected end of JSON input"},
      {R"({"urls":["a"],"x":)", "SyntaxError", "unexpected end of JSON input"},
      {R"({"urls":[1],"x":)", "SyntaxError", "unexpected end of JSON input"},  // syntax wins
      {R"({"urls":[]}x)", "SyntaxError", "invalid character 'x' after top-level value"},
      {R"({"urls":[]}})", "SyntaxError", "invalid character '}' after top-level value"},
      {R"({"urls":[]}{})", "SyntaxError", "invalid character '{' after top-level value"},
      {R"({"urls":["a"],})", "SyntaxError", "invalid character '}' looking for beginning of object key string"},
      {R"({"urls" ["a"]})", "SyntaxError", "invalid character '[' after object key"},
      {R"({"urls":["a" "b"]})", "SyntaxError", "invalid character '\"' after array element"},
      {R"({urls:[]})", "SyntaxError", "invalid character 'u' looking for beginning of object key string"},
      {"{\"urls\":[\"a\nb\"]}", "SyntaxError", R"(invalid character '\n' in string literal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto decoded = decodeUrlsList(c.document);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), c.want);
    EXPECT_EQ(decoded.error().type(), c.type);
  }
}

// An account is either a bare URL text or an object, and both give the same AccountEntry, in
// document order.
TEST(UrlsList, DecodesAccountsBesideTheUrls) {
  const std::string doc =
      R"({"urls":["u"],"accounts":["https://github.com/a",{"url":"https://github.com/b"},)"
      R"({"url":"https://github.com/c","forks":false,"archived":false,"include":["svc-*"],"exclude":["*-old","x"]}]})";
  const auto decoded = decodeUrlsList(doc);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->Urls, Urls{"u"});
  ASSERT_EQ(decoded->accounts.size(), 3u);
  const AccountEntry& a = decoded->accounts[0];
  EXPECT_EQ(a.url, "https://github.com/a");
  // A bare URL takes the defaults: forks and archived repositories are in, and no patterns apply.
  // The object with just a "url" gets the same two flags.
  EXPECT_TRUE(a.forks && a.archived && a.include.empty() && a.exclude.empty());
  EXPECT_EQ(decoded->accounts[1].url, "https://github.com/b");
  EXPECT_TRUE(decoded->accounts[1].forks && decoded->accounts[1].archived);
  const AccountEntry& c = decoded->accounts[2];
  EXPECT_FALSE(c.forks || c.archived);
  EXPECT_EQ(c.include, Urls{"svc-*"});
  EXPECT_EQ(c.exclude, (Urls{"*-old", "x"}));

  // Unlike "urls", the key "accounts" must match letter for letter and at the top level:
  // "Accounts":[5] and an "accounts" nested under "x" are passed over, though their values would
  // be refused in the right place.
  for (const std::string_view none :
       {R"({"urls":["u"]})", R"({"urls":["u"],"accounts":null})", R"({"urls":["u"],"accounts":[]})",
        R"({"urls":["u"],"Accounts":[5]})", R"({"urls":["u"],"x":{"accounts":5}})"}) {
    SCOPED_TRACE(none);
    const auto got = decodeUrlsList(none);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->accounts.empty());
  }
  // An entry with "installation" true needs no "url", yet "forks" and "exclude" still work on it.
  // The flag belongs to that entry alone and is off for the one after it.
  const auto installation =
      decodeUrlsList(R"({"accounts":[{"installation":true,"forks":false,"exclude":["x-*"]},"https://github.com/a"]})");
  ASSERT_TRUE(installation) << installation.error().text();
  ASSERT_EQ(installation->accounts.size(), 2u);
  EXPECT_TRUE(installation->accounts[0].installation);
  EXPECT_EQ(installation->accounts[0].url, "");
  EXPECT_FALSE(installation->accounts[0].forks);
  EXPECT_EQ(installation->accounts[0].exclude, Urls{"x-*"});
  EXPECT_FALSE(installation->accounts[1].installation);

  // The oversized number beside the list must not cost the accounts that were read.
  const auto escaped = decodeUrlsList(R"({"accounts":["https://github.com/e"],"n":1e999})");
  ASSERT_TRUE(escaped) << escaped.error().text();
  ASSERT_EQ(escaped->accounts.size(), 1u);
  EXPECT_EQ(escaped->accounts[0].url, "https://github.com/e");
}

TEST(UrlsList, RefusesAccountsNamingTheEntryAndTheFault) {
  const struct {
    std::string accounts, want;
  } cases[] = {
      {R"("https://github.com/a")", "accounts: not a list"},
      {R"({"url":"https://github.com/a"})", "accounts: not a list"},
      {R"(["https://github.com/a",5])", "accounts[1]: neither a URL text nor an object"},
      {R"([null])", "accounts[0]: neither a URL text nor an object"},
      {R"([["https://github.com/a"]])", "accounts[0]: neither a URL text nor an object"},
      {R"([{"url":"https://github.com/a","forkz":true}])",
       R"(accounts[0] "https://github.com/a": unknown key "forkz")"},
      {R"([{"URL":"https://github.com/a"}])", R"(accounts[0]: unknown key "URL")"},
      {R"([{}])", R"(accounts[0]: no "url")"},
      {R"([{"forks":true}])", R"(accounts[0]: no "url")"},
      {R"([{"url":5}])", R"(accounts[0]: "url" is not a text)"},
      {R"([{"url":"h","forks":"false"}])", R"(accounts[0] "h": "forks" is not true or false)"},
      {R"([{"url":"h","archived":null}])", R"(accounts[0] "h": "archived" is not true or false)"},
      {R"([{"url":"h","include":"svc-*"}])", R"(accounts[0] "h": "include" is not a list)"},
      {R"([{"url":"h","exclude":["a",1]}])", R"(accounts[0] "h": "exclude" holds a value that is not a text)"},
      {R"([{"installation":"yes"}])", R"(accounts[0]: "installation" is not true or false)"},
      {R"([{"installation":false}])", R"(accounts[0]: no "url")"},
      {R"([{"installation":true,"url":"h"}])", R"(accounts[0] "h": "installation" lists no account: leave out "url")"},
      {R"([{"installation":true,"forks":1}])", R"(accounts[0]: "forks" is not true or false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accounts);
    // Each row is spliced in as raw JSON beside a valid "urls", so the accounts are the one thing
    // that can fail.
    const auto decoded = decodeUrlsList(R"({"urls":["u"],"accounts":)" + c.accounts + "}");
    ASSERT_FALSE(decoded);
    // A type of its own sets these faults apart from the UnmarshalTypeError and SyntaxError of the
    // table above.
    EXPECT_EQ(decoded.error().type(), "AccountsError");
    EXPECT_EQ(decoded.error().text(), c.want);
  }
}

// Deterministic cuts and byte mutations of a real list: never a crash, and a
// cut list is never taken for a whole one.
TEST(UrlsList, SurvivesArbitraryBytes) {
  const std::string seed =
      R"({"urls": ["https://github.com/o/r", null, "https://github.com/a/b\u00e9"], "x": {"y": [1, true]}})";
  // A fixed start gives the same documents on every run, so a failure can be repeated. It must not
  // be zero: shifts and xors would keep it zero for good.
  std::uint64_t state = 0x2545f4914f6cdd1du;
  // A xorshift step, then the remainder, giving 0 to bound - 1. The bound must not be zero.
  const auto below = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  // Every fourth round cuts the seed and the others edit it: 1000 cuts and 3000 edited copies.
  for (int round = 0; round < 4000; ++round) {
    std::string document = seed;
    if (round % 4 == 0) {
      // The new length is at most one less than the seed's, so the closing brace is always lost.
      document.resize(below(seed.size()));  // a proper prefix is never a document
      const auto decoded = decodeUrlsList(document);
      ASSERT_FALSE(decoded) << document;
      continue;
    }
    // One to four edits, each working on the result of the one before.
    for (std::uint64_t n = 1 + below(4); n > 0; --n) {
      // Edits replace or insert but never remove, so the size cannot reach zero here.
      const std::size_t at = below(document.size());
      const char byte = static_cast<char>(below(256));
      if (below(2) == 0) {
        document[at] = byte;
      } else {
        document.insert(at, 1, byte);
      }
    }
    const auto decoded = decodeUrlsList(document);  // any outcome but a crash
    if (!decoded) {
      // An edited copy may still be valid; if it is refused, the error has to say something.
      EXPECT_FALSE(decoded.error().text().empty()) << document;
    }
  }
}

}  // namespace
}  // namespace mirror
