// The gob codec against captures of a Go host talking to a Go function
// (tests/data/gob/, described by index.json), and against broken input.
#include "host/gob.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "support/error_is.h"

namespace host::gob {
namespace {

using testing_support::ErrorIs;

// Takes the path of this source file two levels up to the tests directory, then down to data/gob,
// so no data path has to be configured. With a relative path in __FILE__ the tests find their data
// only when run from the directory that path starts at.
const std::filesystem::path kData = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "gob";
constexpr const char* kCaptures[] = {"basic", "edge", "extended", "rpc_error"};
constexpr std::size_t kPieces[] = {0, 1, 7};  // 0: the whole stream at once

// Hex digits to bytes; blanks between them are for the reader.
std::string unhex(std::string_view spaced) {
  // "ff81 03" first becomes "ff8103", so blanks may stand anywhere, even inside a byte.
  std::string digits;
  for (const char c : spaced)
    if (c != ' ') digits.push_back(c);
  std::string out;
  // Takes two digits a turn: "ff8103" gives the bytes ff, 81 and 03. The bound i + 1 keeps substr
  // from seeing half a pair, so an odd last digit is dropped without a word.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A .hex capture holds one message per line.
std::string readStream(const std::string& capture, const std::string& file) {
  // A file that can't be opened is a failed expectation but not the end of the test: the function
  // goes on and returns an empty string. Callers then work on an empty stream, so look for this
  // message first when later checks fail as well.
  std::ifstream in(kData / capture / file);
  EXPECT_TRUE(in) << "missing " << (kData / capture / file);
  std::string bytes, line;
  while (std::getline(in, line)) bytes += unhex(line);
  return bytes;
}

// Parsed anew at each call. A missing or malformed index.json makes parse throw, which ends the
// calling test as failed.
nlohmann::json index() {
  std::ifstream in(kData / "index.json");
  return nlohmann::json::parse(in);
}

// The decoder is kept beside its values because requestHeader, invocationRecord and skip are
// called on it to read them, and because a test may feed it more bytes afterwards.
struct Decoded {
  Decoder decoder;
  std::vector<Value> values;
  std::optional<base::Error> error;
};

// Feeds the stream in pieces and collects what comes out until the bytes or the decoder give up.
// Values found before an error are kept, so a caller can look at both.
Decoded decodeAll(std::string_view stream, std::size_t piece) {
  Decoded out;
  // One more than the size puts the whole stream into the first piece and keeps the step above
  // zero. An empty stream feeds nothing at all and yields no values and no error.
  if (piece == 0) piece = stream.size() + 1;
  // Twenty bytes in pieces of 7 are fed at 0, 7 and 14; substr cuts the last piece to 6. The check
  // of out.error ends the feeding once the inner loop has met an error.
  for (std::size_t at = 0; at < stream.size() && !out.error; at += piece) {
    out.decoder.feed(stream.substr(at, piece));
    // One piece can complete several messages, so the decoder is drained before it gets more. Each
    // turn has three outcomes: an error, an empty optional when no further value is complete yet,
    // or a value.
    for (;;) {
      auto value = out.decoder.next();
      if (!value) {
        out.error = value.error();
        break;
      }
      if (!*value) break;
      // The first star opens the result, the second the optional inside it.
      out.values.push_back(std::move(**value));
    }
  }
  return out;
}

// Reads a text field of the index in either of its two forms: a plain string, or an object holding
// the text under "bytes". An absent key reads as empty, which matches gob, where a field with a
// zero value is left out of the message. An object without "bytes" is not allowed for.
std::string text(const nlohmann::json& object, const char* key) {
  if (!object.contains(key)) return "";
  const auto& value = object[key];
  return value.is_object() ? value["bytes"].get<std::string>() : value.get<std::string>();
}

TEST(GobGolden, DecodesEveryCallOfTheHost) {
  const auto calls = index();
  for (const char* capture : kCaptures) {
    // The index lists both directions of a capture together, so the requests are picked out in
    // their order; want[n] is then the n-th call in the stream.
    std::vector<nlohmann::json> want;
    for (const auto& entry : calls[capture])
      if (entry["stream"] == "to_function.hex") want.push_back(entry);
    const std::string stream = readStream(capture, "to_function.hex");
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(capture) + " in pieces of " + std::to_string(piece));
      const Decoded got = decodeAll(stream, piece);
      ASSERT_FALSE(got.error) << got.error->text();
      // Each call is two values, a header at 2 * call and its argument right after. This has to be
      // an ASSERT, since the loop below indexes by that rule.
      ASSERT_EQ(got.values.size(), 2 * want.size());
      // A whole capture ends on a message border, so bytes left here would mean the decoder lost
      // count.
      EXPECT_EQ(got.decoder.buffered(), 0u);
      for (std::size_t call = 0; call < want.size(); ++call) {
        const auto& header = want[call]["header"];
        const auto request = got.decoder.requestHeader(got.values[2 * call]);
        ASSERT_TRUE(request) << request.error().text();
        EXPECT_EQ(request->service_method, header["ServiceMethod"]);
        // Gob leaves out a zero Seq, and the index may too; both sides then give 0.
        EXPECT_EQ(request->seq, header.value("Seq", 0u));

        const Value& argument = got.values[2 * call + 1];
        const auto& body = want[call]["body"];
        // A ping's argument isn't read as an invocation record. It is only walked over, which
        // still checks that it is well formed.
        if (request->service_method == "Function.Ping") {
          const auto skipped = got.decoder.skip(argument);
          EXPECT_TRUE(skipped) << skipped.error().text();
          continue;
        }
        // Hands over a copy, because argument is needed again for the skip at the end of the loop.
        const auto record = got.decoder.invocationRecord(Value(argument));
        ASSERT_TRUE(record) << record.error().text();
        EXPECT_EQ(record->payload, text(body, "Payload"));
        EXPECT_EQ(record->request_id, text(body, "RequestId"));
        EXPECT_EQ(record->xamzn_trace_id, text(body, "XAmznTraceId"));
        EXPECT_EQ(record->invoked_function_arn, text(body, "InvokedFunctionArn"));
        EXPECT_EQ(record->cognito_identity_id, text(body, "CognitoIdentityId"));
        EXPECT_EQ(record->cognito_identity_pool_id, text(body, "CognitoIdentityPoolId"));
        EXPECT_EQ(record->client_context, text(body, "ClientContext"));
        // Without a Deadline the empty object stands in, so both parts are expected to be 0.
        const auto deadline = body.value("Deadline", nlohmann::json::object());
        EXPECT_EQ(record->deadline.seconds, deadline.value("Seconds", std::int64_t{0}));
        EXPECT_EQ(record->deadline.nanos, deadline.value("Nanos", std::int64_t{0}));
        // Walks the same value without a target record, so both ways of reading must accept it.
        EXPECT_TRUE(got.decoder.skip(argument));
      }
    }
  }
}

// Builds from an index entry the record the encoder should be given. No "Error" key leaves error
// unset, which differs from an ErrorRecord with empty fields; keys missing inside an error or a
// frame become empty, false or 0.
ResponseRecord responseRecord(const nlohmann::json& body) {
  ResponseRecord record{.payload = text(body, "Payload"), .error = std::nullopt};
  if (!body.contains("Error")) return record;
  const auto& error = body["Error"];
  record.error = ErrorRecord{.message = text(error, "Message"),
                             .type = text(error, "Type"),
                             .stack_trace = {},
                             .should_exit = error.value("ShouldExit", false)};
  for (const auto& frame : error.value("StackTrace", nlohmann::json::array()))
    record.error->stack_trace.push_back(
        {.path = text(frame, "Path"), .line = frame.value("Line", 0), .label = text(frame, "Label")});
  return record;
}

// Our type ids are the ones the captured function used, so whole reply
// streams, definitions included, must come out identical.
TEST(GobGolden, EncodesRepliesByteForByte) {
  const auto calls = index();
  for (const char* capture : kCaptures) {
    SCOPED_TRACE(capture);
    // One encoder serves the whole stream, because gob defines a type once per stream and later
    // replies rely on it. A new encoder for each reply would have no memory of what was already
    // defined.
    Encoder encoder;
    std::string stream;
    for (const auto& entry : calls[capture]) {
      if (entry["stream"] != "from_function.hex") continue;
      const auto& h = entry["header"];
      const ResponseHeader header{
          .service_method = h["ServiceMethod"], .seq = h.value("Seq", std::uint64_t{0}), .error = h.value("Error", "")};
      // Definitions go out ahead of the value that needs them, first for the header and then for
      // the body. The order is part of the comparison below, so swapping two of these lines fails
      // the test.
      stream += encoder.definitionsFor(ReplyType::Header);
      stream += encodeResponseHeader(header);
      // The error is looked at before the method: a failed reply carries the empty record as its
      // body, even when the call was a ping.
      if (!header.error.empty()) {
        stream += encoder.definitionsFor(ReplyType::Empty);
        stream += encodeEmptyRecord();
      } else if (header.service_method == "Function.Ping") {
        stream += encoder.definitionsFor(ReplyType::Ping);
        stream += encodePingRecord();
      } else {
        stream += encoder.definitionsFor(ReplyType::Response);
        stream += encodeResponseRecord(responseRecord(entry["body"]));
      }
    }
    // Compared as hex so that a mismatch prints readable digits instead of raw bytes.
    EXPECT_EQ(base::hexLower(stream), base::hexLower(readStream(capture, "from_function.hex")));
  }
}

// The reply streams define a struct before the types of its fields, so their
// definitions name ids that come later: the decoder must take them as they come.
TEST(GobGolden, AcceptsDefinitionsNamingLaterIds) {
  for (const char* capture : kCaptures) {
    SCOPED_TRACE(capture);
    const Decoded got = decodeAll(readStream(capture, "from_function.hex"), 0);
    ASSERT_FALSE(got.error) << got.error->text();
    // Without this, a stream that gave no values would pass, as the loop would check nothing.
    ASSERT_FALSE(got.values.empty());
    for (const Value& value : got.values) {
      const auto skipped = got.decoder.skip(value);
      EXPECT_TRUE(skipped) << skipped.error().text();
    }
  }
}

// Every cut of a good stream is only "more bytes needed", never an error.
TEST(GobBroken, TruncatedStreamWaitsForMore) {
  for (const char* capture : kCaptures) {
    SCOPED_TRACE(capture);
    const std::string stream = readStream(capture, "to_function.hex");
    // The count for the uncut stream is the yardstick. A capture ends with a value, so even a cut
    // of its last byte must cost at least one.
    const std::size_t all = decodeAll(stream, 0).values.size();
    // Starts at 0, the empty stream, and stops one byte short of the full one. Every cut is
    // decoded from the beginning by a new decoder.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
      const Decoded got = decodeAll(std::string_view(stream).substr(0, cut), 0);
      ASSERT_FALSE(got.error) << "cut at " << cut << ": " << got.error->text();
      ASSERT_LT(got.values.size(), all) << "cut at " << cut;
    }
  }
}

// Overwriting any byte of a good stream may fail in any way but must not
// crash, hang or read out of bounds (run under ASan to see the latter).
// Every byte of real captures replaced in turn: whatever the decoder makes of
// it, it makes the same of the stream cut into 7-byte pieces, and every
// failure is a GobError (the channel ends the connection on those alone).
TEST(GobBroken, CorruptedBytesDecodeAlikeInPiecesAndFailAsGobErrors) {
  const auto expectGobError = [](const auto& result) {
    if (!result) {
      EXPECT_EQ(result.error().type(), "GobError") << result.error().text();
    }
  };
  for (const char* capture : {"basic", "extended"}) {
    const std::string stream = readStream(capture, "to_function.hex");
    for (std::size_t at = 0; at < stream.size(); ++at) {
      for (const char replacement : {'\x00', '\x01', '\x7f', '\x80', '\xfe', '\xff'}) {
        SCOPED_TRACE(fmt::format("{}: byte {} = {:#04x}", capture, at, static_cast<unsigned char>(replacement)));
        std::string broken = stream;
        broken[at] = replacement;
        const Decoded whole = decodeAll(broken, 0);
        const Decoded got = decodeAll(broken, 7);
        ASSERT_EQ(got.values.size(), whole.values.size());
        ASSERT_EQ(got.error.has_value(), whole.error.has_value());
        if (got.error) {
          EXPECT_EQ(got.error->type(), "GobError");
          EXPECT_EQ(got.error->text(), whole.error->text());
        }
        for (const Value& value : got.values) {
          expectGobError(got.decoder.requestHeader(value));
          expectGobError(got.decoder.invocationRecord(Value(value)));
          expectGobError(got.decoder.skip(value));
        }
      }
    }
  }
}

// A message of at most 127 bytes, given as hex: its length byte, then it.
std::string small(std::string_view hex_body) {
  // The limit of 127 comes from gob: a number below 0x80 is its own byte, while a larger byte
  // would be taken as a count of length bytes. "07 00" becomes 02 07 00.
  const std::string body = unhex(hex_body);
  return std::string(1, static_cast<char>(body.size())) + body;
}

// A message of any size: its length as a gob uint, then the body.
std::string framed(std::string_view body) {
  // For a body of 300 bytes, 0x012c, the loop puts 2c and then 01 in front of it, so the high byte
  // comes first. The count byte is 256 - 2 = 0xfe, and the prefix reads fe 01 2c.
  std::string out;
  std::uint64_t size = body.size();
  if (size < 0x80) {
    out.push_back(static_cast<char>(size));
  } else {
    std::string digits;
    for (; size != 0; size >>= 8) digits.insert(digits.begin(), static_cast<char>(size & 0xff));
    out.push_back(static_cast<char>(256 - digits.size()));
    out += digits;
  }
  return out + std::string(body);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Drops the value and keeps only success or the error, so that readers with different results fit
// into one table of cases.
template <class T>
Status statusOf(const Result<T>& result) {
  if (result) return base::ok();
  return std::unexpected(result.error());
}

// struct 65 { Payload string }
const std::string kPayloadAsString = small("ff81 03 01 02ff82 00 01 01 01 07 5061796c6f6164 01 0c 00 00 00");
// struct 65 { Next 65 }: a type that contains itself
const std::string kRecursive = small("ff81 03 01 02ff82 00 01 01 01 04 4e657874 01 ff82 00 00 00");
// struct 65 { Items 66 }, slice 66 of string
const std::string kWithSlice =
    small("ff81 03 01 02ff82 00 01 01 01 05 4974656d73 01 ff84 00 00 00") + small("ff83 02 01 02ff84 00 01 0c 00 00");
// struct 65 { Blob 66 }, 66 a custom marshaler
const std::string kWithOpaque =
    small("ff81 03 01 02ff82 00 01 01 01 04 426c6f62 01 ff84 00 00 00") + small("ff83 05 01 02ff84 00 00 00");
// struct 65 {}
const std::string kEmpty = small("ff81 03 01 02ff82 00 00 00");

TEST(GobBroken, FramingAndDefinitionErrorsStopTheStream) {
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } kCases[] = {
      {"count byte of nine bytes", unhex("80"), "bad message length byte 0x80"},
      {"count byte of 10 bytes", unhex("f7"), "bad message length byte 0xf7"},
      {"empty message", unhex("00"), "empty message"},
      {"over the limit, judged before the body", unhex("fc01000001"), "exceeds the limit"},
      {"largest length", unhex("f8ffffffffffffffff"), "exceeds the limit"},
      {"type id 0", small("00 00"), "type id 0"},
      {"built-in id defined", small("07 00"), "reserved type id 4"},
      {"most negative id defined", small("f8ffffffffffffffff 00"), "reserved type id 9223372036854775808"},
      {"same id defined twice", kEmpty + kEmpty, "duplicate definition of type id 65"},
      {"definition of nothing", small("ff81 00"), "exactly one type"},
      {"definition of two kinds", small("ff81 03 01 02ff82 00 00 01 01 02ff82 00 01 0c 01 0c 00 00"),
       "exactly one type"},
      {"wireType field beyond the last", small("ff81 08 00"), "field number out of range"},
      {"name longer than its message", small("ff81 03 01 01 7f"), "byte count runs past the end"},
      {"field without a type", small("ff81 03 01 02ff82 00 01 01 01 01 41 00 00 00"), "field without a type"},
      {"negative type id in a field", small("ff81 03 01 02ff82 00 01 01 01 01 41 01 01 00 00 00"), "bad type id"},
      {"trailing bytes after a definition", small("ff81 03 01 02ff82 00 00 00 00"), "trailing bytes"},
      // struct 65 whose name takes 70000 bytes (a uint of 3 bytes: fd 011170)
      {"definitions over their budget",
       framed(unhex("ff81 03 01 01 fd011170") + std::string(70000, 'n') + unhex("00 00 00")),
       "type definitions of more than 65536 bytes"},
      {"many definitions over their budget together",
       [] {
         std::string stream;
         for (const char* id : {"ff81", "ff83", "ff85"})  // structs 65, 66, 67 with 30000-byte names
           stream += framed(unhex(id) + unhex("03 01 01 fe7530") + std::string(30000, 'n') + unhex("00 00 00"));
         return stream;
       }(),
       "type definitions of more than 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded got = decodeAll(c.bytes, 0);
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error, ErrorIs("GobError", c.error));
  }
}

TEST(GobBroken, BadValuesFailAlone) {
  enum class Read { Header, Invocation, Skip };
  const struct {
    const char* name;
    std::string bytes;
    Read read;
    const char* error;
  } kCases[] = {
      {"value of an undefined type", small("ff82 00"), Read::Header, "unknown type id 65"},
      {"top-level value not a struct", kWithSlice + small("ff84 00"), Read::Skip, "type id 66 is not a struct"},
      {"known field of the wrong type", kPayloadAsString + small("ff82 01 03 616263 00"), Read::Invocation,
       "wrong wire type (id 6) for field InvocationRecord.Payload"},
      {"field number beyond the struct", kPayloadAsString + small("ff82 02 00 00"), Read::Skip,
       "field number out of range"},
      {"value ends inside a field", kPayloadAsString + small("ff82 01 05 6162"), Read::Skip, "runs past the end"},
      {"value without its end marker", kEmpty + small("ff82"), Read::Skip, "runs past the end"},
      {"trailing bytes after the value", kEmpty + small("ff82 00 00"), Read::Skip, "trailing bytes"},
      {"element count beyond the message", kWithSlice + small("ff82 01 7f 00"), Read::Skip, "element count"},
      {"nesting beyond the limit", kRecursive + small("ff82" + repeat("01", 40) + repeat("00", 41)), Read::Skip,
       "nested too deeply"},
      {"custom marshaler value", kWithOpaque + small("ff82 01 02 6162 00"), Read::Skip, "not supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Decoded got = decodeAll(c.bytes, 0);
    ASSERT_FALSE(got.error) << got.error->text();
    ASSERT_EQ(got.values.size(), 1u);
    const Value& value = got.values[0];
    const Status status = c.read == Read::Header       ? statusOf(got.decoder.requestHeader(value))
                          : c.read == Read::Invocation ? statusOf(got.decoder.invocationRecord(Value(value)))
                                                       : got.decoder.skip(value);
    ASSERT_FALSE(status);
    EXPECT_THAT(status, ErrorIs("GobError", c.error));
    // The stream stays in step: a good value after the bad one still decodes.
    got.decoder.feed(small("ff82 00"));
    const auto next = got.decoder.next();
    ASSERT_TRUE(next && *next);
  }
}

// A payload of a few megabytes: a long length prefix, a message that arrives
// over many reads, and bytes before and after it in the same buffer (the
// payload leaves with the buffer and the next message must survive that).
TEST(GobDecoder, TakesLargePayloads) {
  const std::string invocation_definitions = unhex(
      "ffb0ff8503010110496e766f636174696f6e5265636f726401ff8600010801075061796c6f6164010a000109526571756573744964010c00"
      "010c58416d7a6e54726163654964010c000108446561646c696e6501ff88000112496e766f6b656446756e6374696f6e41726e010c0001"
      "11436f676e69746f4964656e746974794964010c000115436f676e69746f4964656e74697479506f6f6c4964010c00010d436c69656e74"
      "436f6e74657874010a000000"
      "32ff870301010e446561646c696e655265636f726401ff8800010201075365636f6e647301040001054e616e6f730104000000");
  std::string payload(3 * 1024 * 1024 + 5, '\0');  // 0x300005 bytes
  // A period of 251 doesn't divide any power of two, so a block lost, repeated or shifted at a
  // buffer border shows up as wrong bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  // value: id 67, field 0 with a 3-byte count, then the end marker; 0x30000d bytes in all
  const std::string message = unhex("fd30000d ff86 01 fd300005") + payload + unhex("00");
  const std::string small_message = unhex("07 ff86 01 02 6162 00");  // payload "ab"
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    // The joined stream is a temporary that is gone after this line, so nothing in got may point
    // into it. Pieces of 1 mean over three million feeds, where work that grew with the buffered
    // size would be felt.
    const Decoded got = decodeAll(invocation_definitions + message + small_message, piece);
    ASSERT_FALSE(got.error) << got.error->text();
    ASSERT_EQ(got.values.size(), 2u);
    const auto record = got.decoder.invocationRecord(Value(got.values[0]));
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->payload.size(), payload.size());
    // Not EXPECT_EQ, which would print megabytes on a mismatch.
    EXPECT_TRUE(record->payload == payload);
    const auto after = got.decoder.invocationRecord(Value(got.values[1]));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->payload, "ab");
  }
}

}  // namespace
}  // namespace host::gob
