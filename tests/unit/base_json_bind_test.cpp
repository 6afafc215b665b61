/*
 * Pins the JSON binder to the behaviour of Go's decoder, down to its error texts. checkSyntax only
 * scans a document; decode also writes the values into the variables a base::json::Struct
 * describes, and most binding tests do so through Sample. Tables of documents cover syntax errors,
 * key matching, null, repeated keys, type errors, Base64 and bad Unicode. At the end a seeded
 * generator feeds random documents to both entry points and compares their verdicts, and for part
 * of them also nlohmann's.
 */
#include "base/json_bind.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using base::json::FaultKind;

// A destination of every kind the binder knows, with its description.
struct Sample {
  std::string name;
  std::vector<std::string> list;
  std::map<std::string, std::string> env;
  std::int64_t count = 0;
  // Holds decoded bytes, not text, so it may contain NUL and values above 127.
  std::string data;
  // The two members of the nested "inner" object are kept flat here; only target() gives them
  // their place in the document.
  std::int64_t inner_n = 0;
  std::string inner_text;

  // Ties each key to a member of this Sample, so decode writes straight into it and the Sample
  // must outlive the description. The first name of a Struct appears in errors about a field
  // ("Sample.name"), the second in errors about the whole value ("main.Sample").
  [[nodiscard]] base::json::Struct target() {
    return base::json::Struct("Sample", "main.Sample")
        .text("name", name)
        .texts("list", list)
        .textMap("env", env)
        .int64("count", count)
        .bytes("data", data)
        .object("inner", base::json::Struct("Inner", "main.Inner").int64("n", inner_n).text("text", inner_text));
  }
  // Members are not reset first: what the document leaves alone keeps its value from before, so
  // tests that need a clean start make a new Sample.
  Status decode(std::string_view document) { return base::json::decode(document, target()); }
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Two rules explain the odd rows. A text that ends inside a number or a literal, such as "-" or
// "fals", is reported as an invalid ' ', while one that ends inside a string or an open container
// is an "unexpected end". The offending byte is named alone, as the code point of the same value:
// a byte order mark shows up as 'ï' (0xEF), its first byte.
TEST(JsonSyntax, FailsWithGoScannerWords) {
  const struct {
    std::string document, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":["b")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"\xC2\xA0{}", "invalid character 'Â' looking for beginning of value"},
      {"\xA0{}", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"\x01 42", R"(invalid character '\x01' looking for beginning of value)"},
      {std::string("\0", 1), R"(invalid character '\x00' looking for beginning of value)"},
      {"\f{}", R"(invalid character '\f' looking for beginning of value)"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}\v", R"(invalid character '\v' after top-level value)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {repeat("[", 10001), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the row of 10001 brackets does not flood a failure message.
    SCOPED_TRACE(c.document.substr(0, 40));
    const Status status = base::json::checkSyntax(c.document);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.want);
    EXPECT_EQ(status.error().type(), "SyntaxError");
    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(base::json::fault(status.error()), nullptr);
    EXPECT_EQ(base::json::fault(status.error())->kind, FaultKind::Syntax);
  }
}

TEST(JsonSyntax, AcceptsWhatGoAccepts) {
  for (const std::string& document : std::vector<std::string>{
           " \t\r\n{}\r\n", "null", "[]",
           R"({"a":[1,-0,0.5,1e400,-2E-3,true,false,null,"\u00e9\ud800\"\\\/\b\f\n\r\t"]})",
           "\"\xff\xfe invalid UTF-8 is read as U+FFFD\"", repeat("[", 10000) + repeat("]", 10000)}) {
    SCOPED_TRACE(document.substr(0, 40));
    const Status status = base::json::checkSyntax(document);
    EXPECT_TRUE(status) << status.error().text();
  }
}

TEST(JsonBind, SkipsNestingUpToGosLimit) {
  Sample sample;
  // Depth is counted from the outermost object, also inside a skipped value: 1 + 2 * 4999 = 9999
  // levels, just within the limit.
  const Status status =
      sample.decode(R"({"other":)" + repeat("[{\"a\":", 4999) + "1" + repeat("}]", 4999) + R"(,"name":"n"})");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(sample.name, "n");
  // Here the object around the brackets makes the difference: 1 + 10000 levels is one too many,
  // though the same brackets alone are accepted.
  const Status deeper = sample.decode(R"({"other":)" + repeat("[", 10000) + repeat("]", 10000) + "}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().text(), "invalid character '[' exceeded max depth");
}

TEST(JsonSyntax, OffsetCountsBytesReadLikeGo) {
  const Status trailing = base::json::checkSyntax("{} x");
  ASSERT_FALSE(trailing);
  // The offending byte is counted as read: 'x' has index 3, so the offset is 4. When the text just
  // ends, the offset is its length, as below.
  EXPECT_EQ(base::json::fault(trailing.error())->offset, 4);
  const Status early = base::json::checkSyntax("[1,");
  ASSERT_FALSE(early);
  EXPECT_EQ(base::json::fault(early.error())->offset, 3);
}

TEST(JsonBind, SetsEveryKindAndSkipsUnknownKeys) {
  Sample sample;
  // The values sit on edges: 1e999 under an unknown key is skipped without a range check, count is
  // the smallest int64, and the \n escape becomes a line break inside the Base64 text, which the
  // decoder passes over.
  const Status status = sample.decode(R"({
    "unknown": {"deep": [1, {"x": null}, "s", 1e999]},
    "name": "n\u00e9", "list": ["a", "b", "a"], "env": {"K": "v", "E": ""},
    "count": -9223372036854775808, "data": "aGVs\nbG8=",
    "inner": {"n": 7, "text": "t"}, "also unknown": true})");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(sample.name, "n\xC3\xA9");
  EXPECT_EQ(sample.list, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(sample.env, (std::map<std::string, std::string>{{"E", ""}, {"K", "v"}}));
  EXPECT_EQ(sample.count, INT64_MIN);
  EXPECT_EQ(sample.data, "hello");
  EXPECT_EQ(sample.inner_n, 7);
  EXPECT_EQ(sample.inner_text, "t");

  // Bytes may also come as an array of numbers from 0 to 255. The expected string needs its length
  // of 4 because the third byte is NUL.
  Sample from_array;
  ASSERT_TRUE(from_array.decode(R"({"data": [104, 105, 0, 255]})"));
  EXPECT_EQ(from_array.data, std::string("hi\0\xff", 4));
}

TEST(JsonBind, MatchesExactNameFirstThenLetterCaseLikeGo) {
  std::string lower, upper;
  // The description refers to the two strings, so one target serves all cases; they must be
  // cleared before each decode or a skipped key would show the previous result.
  const auto target = base::json::Struct("T", "main.T").text("ab", lower).text("AB", upper);
  const struct {
    std::string_view document, lower, upper;
  } cases[] = {
      {R"({"AB":"x"})", "", "x"},                    // exact wins over an earlier fold
      {R"({"Ab":"x"})", "x", ""},                    // no exact: the first folding field
      {R"({"ab":"x","aB":"y"})", "y", ""},           // the last key counts
      {R"({"a\u0062":"x"})", "x", ""},               // keys are compared unescaped
      {R"({"a b":"x","abc":"y","a":"z"})", "", ""},  // near misses are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    lower.clear();
    upper.clear();
    ASSERT_TRUE(base::json::decode(c.document, target));
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
  EXPECT_TRUE(base::json::equalFold("kinds", "\xE2\x84\xAAind\xC5\xBF"));  // Kelvin sign, long s
  EXPECT_FALSE(base::json::equalFold("kind", "\xC3\xA9ind"));
  // '_' (0x5F) and 0x7F differ only in bit 0x20, the bit that separates upper from lower case in
  // ASCII letters, so a comparison that masks that bit without checking for letters would match
  // them. The literal is split because "\x7fb" would read the b as another hex digit.
  EXPECT_FALSE(base::json::equalFold("a_b",
                                     "a\x7f"
                                     "b"));
}

// A null leaves strings, numbers and nested objects as they were, but empties lists, maps and
// bytes.
TEST(JsonBind, NullFollowsGoPerKind) {
  Sample sample;
  sample.name = "kept";
  sample.count = 5;
  sample.inner_text = "kept";
  sample.list = {"gone"};
  sample.env = {{"gone", "x"}};
  sample.data = "gone";
  ASSERT_TRUE(sample.decode(R"({"name":null,"count":null,"inner":null,"list":null,"env":null,"data":null})"));
  EXPECT_EQ(sample.name, "kept");
  EXPECT_EQ(sample.count, 5);
  EXPECT_EQ(sample.inner_text, "kept");
  EXPECT_TRUE(sample.list.empty());
  EXPECT_TRUE(sample.env.empty());
  EXPECT_TRUE(sample.data.empty());

  // Inside a container a null still counts: it adds an empty string to the list, or keeps its key
  // with an empty value in the map.
  Sample elements;
  ASSERT_TRUE(elements.decode(R"({"list":[null,"a",null],"env":{"k":null}})"));
  EXPECT_EQ(elements.list, (std::vector<std::string>{"", "a", ""}));
  EXPECT_EQ(elements.env, (std::map<std::string, std::string>{{"k", ""}}));
  ASSERT_TRUE(elements.decode("null"));  // the whole document: nothing changes
  EXPECT_EQ(elements.list.size(), 3u);
}

// A repeated list key replaces the earlier list whole (nothing of it shows
// through null elements); maps and objects merge into what is there.
TEST(JsonBind, RepeatedKeysReplaceListsAndMergeObjects) {
  // Because a null leaves a string untouched, storage reused from the earlier list would leak: in
  // the fourth row, ["a","b","c"] followed by ["x"] and four nulls would give "x", "b", "c", ""
  // instead of four empty strings.
  const struct {
    std::string_view document;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"list":["a","b"],"list":["c"]})", {"c"}},
      {R"({"list":["a","b"],"list":[]})", {}},
      {R"({"list":["a","b"],"list":[null]})", {""}},
      {R"({"list":["a","b","c"],"list":["x"],"list":[null,null,null,null]})", {"", "", "", ""}},
      {R"({"list":["a","b"],"list":[],"list":[null]})", {""}},
      {R"({"list":["a","b"],"list":null,"list":[null]})", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Sample sample;
    ASSERT_TRUE(sample.decode(c.document));
    EXPECT_EQ(sample.list, c.want);
  }
  Sample merged;
  ASSERT_TRUE(merged.decode(R"({"env":{"a":"1","b":"2"},"env":{"b":"3"},"inner":{"n":1},"inner":{"text":"t"}})"));
  EXPECT_EQ(merged.env, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(merged.inner_n, 1);
  EXPECT_EQ(merged.inner_text, "t");
}

TEST(JsonBind, WrongKindsFailWithGoTypeErrors) {
  // The text names the innermost struct type, then the path of keys, so "n" within "inner" is
  // Inner.inner.n; a key matched by folding is reported under its declared name. A bad element
  // names the element's type, string, not []string. The number itself is quoted, as written, only
  // when a number was welcome but this one does not fit: 1.0, -0 for a byte, or
  // 9223372036854775808, one above the int64 maximum. With two wrong fields the first is reported.
  const struct {
    std::string_view document, want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type main.Sample"},
      {R"("s")", "json: cannot unmarshal string into Go value of type main.Sample"},
      {"-1.5", "json: cannot unmarshal number into Go value of type main.Sample"},
      {"true", "json: cannot unmarshal bool into Go value of type main.Sample"},
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Sample.name of type string"},
      {R"({"NAME":[]})", "json: cannot unmarshal array into Go struct field Sample.name of type string"},
      {R"({"list":{}})", "json: cannot unmarshal object into Go struct field Sample.list of type []string"},
      {R"({"list":["a",false]})", "json: cannot unmarshal bool into Go struct field Sample.list of type string"},
      {R"({"env":["a"]})", "json: cannot unmarshal array into Go struct field Sample.env of type map[string]string"},
      {R"({"env":{"a":{}}})", "json: cannot unmarshal object into Go struct field Sample.env of type string"},
      {R"({"count":"1"})", "json: cannot unmarshal string into Go struct field Sample.count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Sample.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.count of type int64"},
      {R"({"count":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Sample.count of type int64"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Go struct field Sample.inner of type main.Inner"},
      {R"({"inner":{"n":-1e-400}})",
       "json: cannot unmarshal number -1e-400 into Go struct field Inner.inner.n of type int64"},
      {R"({"inner":{"text":{}}})",
       "json: cannot unmarshal object into Go struct field Inner.inner.text of type string"},
      {R"({"data":true})", "json: cannot unmarshal bool into Go struct field Sample.data of type []uint8"},
      {R"({"data":[256]})", "json: cannot unmarshal number 256 into Go struct field Sample.data of type uint8"},
      {R"({"data":[-0]})", "json: cannot unmarshal number -0 into Go struct field Sample.data of type uint8"},
      {R"({"name":1,"list":2})", "json: cannot unmarshal number into Go struct field Sample.name of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Sample sample;
    const Status status = sample.decode(c.document);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.want);
    EXPECT_EQ(status.error().type(), "UnmarshalTypeError");
    EXPECT_EQ(base::json::fault(status.error())->kind, FaultKind::Type);
  }
}

TEST(JsonBind, SyntaxErrorAnywhereWinsOverATypeError) {
  Sample sample;
  // The number under "name" is a type error that comes earlier in the text, but the whole document
  // is scanned before binding starts, so the unclosed list is what gets reported.
  const Status status = sample.decode(R"({"name":1,"list":[})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "invalid character '}' looking for beginning of value");
  EXPECT_TRUE(sample.name.empty());  // nothing was bound
}

TEST(JsonBind, BytesTakePaddedBase64LikeGo) {
  // The reported byte depends on the fault. A last group without padding is reported at its start
  // (4 for "aGVsbG8"), missing second padding at the end of the text (3 for "QQ="), and a
  // character that may not stand there, including anything after complete padding, at its own
  // index. '_' belongs to the URL-safe alphabet and is refused.
  const struct {
    std::string_view document, want_data, want_error;
  } cases[] = {
      {R"({"data":""})", "", ""},
      {R"({"data":"QQ=="})", "A", ""},
      {R"({"data":"QUI=\r\n"})", "AB", ""},
      {R"({"data":"QR=="})", "A", ""},  // spare bits are not checked
      {R"({"data":"aGVsbG8"})", "", "illegal base64 data at input byte 4"},
      {R"({"data":"QQ="})", "", "illegal base64 data at input byte 3"},
      {R"({"data":"Q==="})", "", "illegal base64 data at input byte 1"},
      {R"({"data":"QQ==QQ=="})", "", "illegal base64 data at input byte 4"},
      {R"({"data":"aGk_"})", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Sample sample;
    const Status status = sample.decode(c.document);
    // An empty want_error marks a row that must succeed.
    if (c.want_error.empty()) {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(sample.data, c.want_data);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.want_error);
      EXPECT_EQ(status.error().type(), "CorruptInputError");
    }
  }
}

TEST(JsonBind, ReadsBadUnicodeAsReplacementCharacterLikeGo) {
  const struct {
    std::string document, want;
  } cases[] = {
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\ud800"])", "\xEF\xBF\xBD"},
      {R"(["\udc00x"])", "\xEF\xBF\xBDx"},
      {R"(["\ud800\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\ud800\u0041"])",
       "\xEF\xBF\xBD"
       "A"},
      {"[\"\xff\"]", "\xEF\xBF\xBD"},
      {"[\"\xE2\x82\"]", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a cut sequence: one per byte
      {"[\"\xED\xA0\x80\"]", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"[\"\xC0\xAF\"]", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"[\"\xE2\x82\xAC\"]", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Sample sample;
    const Status status = sample.decode(R"({"list":)" + c.document + "}");
    ASSERT_TRUE(status) << status.error().text();
    ASSERT_EQ(sample.list.size(), 1u);
    EXPECT_EQ(sample.list[0], c.want);
  }
  std::vector<std::string> list;
  ASSERT_TRUE(base::json::decode("{\"li\xffst\":[\"x\"],\"l\\u0069st\":[\"y\"]}",
                                 base::json::Struct("T", "main.T").texts("list", list)));
  EXPECT_EQ(list, std::vector<std::string>{"y"});
}

// Deterministic noise: random piles of JSON pieces, random well-formed
// documents, and byte-level mutations of those. Nothing may crash, the two
// passes must agree (a text the scanner accepts never fails as a syntax error
// later), and on texts without escapes or exponents the scanner must agree
// with nlohmann's own validity check.
class Noise {
 public:
  // Returns a number from 0 to bound - 1 by an xorshift step; bound must not be 0, as it is the
  // divisor. The fixed start state gives the same sequence in each run, so a failing document can
  // be reproduced.
  std::uint64_t below(std::uint64_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_ % bound;
  }
  // Joins 0 to 29 pieces without regard to grammar, so most results are malformed and some are
  // empty. No piece holds a backslash or an exponent, which the comparison with nlohmann relies
  // on.
  std::string pile() {
    static constexpr std::string_view kPieces[] = {"{",  "}",        "[",       "]",     ",", ":", " ",
                                                   "\"", "\"list\"", "\"env\"", "\"a\"", "1", "-", "0",
                                                   ".5", "true",     "null",    "x",     "\n"};
    std::string out;
    for (std::uint64_t n = below(30); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out;
  }
  // Builds a well-formed value. Kinds 2 and 3 both mean a scalar, and below depth 3 it is always a
  // scalar, so the recursion ends after at most four nested containers.
  std::string value(int depth) {
    static constexpr std::string_view kKeys[] = {"name", "NAME",  "list", "List", "env",  "count",
                                                 "data", "inner", "n",    "text", "other"};
    // Chosen to reach different outcomes in the same field: "QQ==" is valid Base64, 255 fits a
    // byte but -1 does not, and the last number is beyond int64.
    static constexpr std::string_view kScalars[] = {
        "\"s\"", "\"QQ==\"", "\"\"", "0", "-1", "255", "1.5", "true", "false", "null", "12345678901234567890"};
    const std::uint64_t kind = depth > 3 ? 2 : below(4);
    std::string out;
    if (kind == 0) {
      out = "{";
      for (std::uint64_t n = below(5); n > 0; --n) {
        // n counts down, so the last member, at n == 1, gets no comma. Keys may repeat, which also
        // exercises merging.
        out += "\"" + std::string(kKeys[below(std::size(kKeys))]) + "\":" + value(depth + 1) + (n > 1 ? "," : "");
      }
      return out + "}";
    }
    if (kind == 1) {
      out = "[";
      for (std::uint64_t n = below(5); n > 0; --n) out += value(depth + 1) + (n > 1 ? ", " : "");
      return out + "]";
    }
    return std::string(kScalars[below(std::size(kScalars))]);
  }
  // Makes one to three edits: overwrite, insert, erase or cut off the tail. The position may equal
  // the length, which is valid for inserting and cutting but not for the other two, hence their
  // checks; the + 1 also keeps the bound above 0 for an empty text.
  void mutate(std::string& text) {
    for (std::uint64_t n = 1 + below(3); n > 0; --n) {
      const std::size_t at = below(text.size() + 1);
      const char byte = static_cast<char>(below(256));
      switch (below(4)) {
        case 0:
          if (at < text.size()) text[at] = byte;
          break;
        case 1: text.insert(at, 1, byte); break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        default: text.resize(at); break;
      }
    }
  }

 private:
  // Must not be 0: xorshift maps 0 to itself and would return 0 forever.
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
};

TEST(JsonBind, NeverCrashesAndPassesAgreeOnNoise) {
  Noise noise;
  for (int round = 0; round < 6000; ++round) {
    std::string document = round % 3 == 0 ? noise.pile() : noise.value(0);
    // Rounds go in threes: 0 is a pile, 1 a well-formed value and 2 a mutated one, 2000 of each.
    // Only the first two count as plain.
    const bool plain = round % 3 != 2;
    if (!plain) noise.mutate(document);
    SCOPED_TRACE(document);
    const Status syntax = base::json::checkSyntax(document);
    Sample sample;
    const Status bound = sample.decode(document);
    if (syntax) {
      // A well-formed document may still fail to bind, for example on a string under "count", but
      // not with a syntax fault.
      ASSERT_TRUE(bound || base::json::fault(bound.error())->kind != FaultKind::Syntax) << bound.error().text();
    } else {
      ASSERT_FALSE(bound);
      // decode must report the same syntax error as the scan alone, not merely fail as well.
      ASSERT_EQ(bound.error().text(), syntax.error().text());
    }
    // Mutated texts are left out because a random byte can break the UTF-8, which nlohmann refuses
    // and this scanner accepts.
    if (plain) {
      ASSERT_EQ(static_cast<bool>(syntax), nlohmann::json::accept(document));
    }
  }
}

}  // namespace
