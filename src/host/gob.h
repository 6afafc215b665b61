// The gob encoding as the host's RPC channel uses it (Go's net/rpc framing
// over encoding/gob). Hand-written, for exactly the messages of this channel:
// no packaged C++ gob codec exists, and the channel needs only two call
// headers, four records and the type definitions that describe them.
//
// A connection carries two independent streams. Decoder reads the host's
// stream: it keeps the type definitions that pass by (in any order, ids as
// the peer numbers them) and hands out value messages, which it then reads
// as a call header, an invocation record, or a value to be checked and
// skipped. Fields are matched by name; unknown fields are skipped by their
// wire type; a known field whose wire type disagrees is an error.
// Encoder keeps the "defined" set of our own stream: our types have fixed
// ids, and their definitions are sent once per stream, just before the first
// value that needs them.
//
// Everything here is a function of its arguments: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "host/invocation.h"

namespace host::gob {

// Lambda caps a synchronous invocation's payload at 6 MB; the rest of an
// invocation record is a few hundred bytes. Anything larger is not a host.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;
// Our records nest four levels deep; a deeper value is hostile or corrupt,
// and skipping it recursively must not exhaust the stack.
inline constexpr int kMaxNesting = 32;
// The host defines about a dozen types per connection.
inline constexpr std::size_t kMaxTypesPerStream = 1024;
// Those definitions take well under 1 KiB in all. A definition may declare as
// many fields as it has bytes, each kept as a name and an id, so without a
// budget of its own a stream could make the decoder hold many times
// kMaxMessageSize per definition.
inline constexpr std::size_t kMaxDefinitionBytes = 64 * 1024;

// Built-in type ids, shared by the decoder and the encoder.
inline constexpr std::int64_t kBool = 1;
inline constexpr std::int64_t kInt = 2;
inline constexpr std::int64_t kUint = 3;
inline constexpr std::int64_t kFloat = 4;
inline constexpr std::int64_t kBytes = 5;
inline constexpr std::int64_t kString = 6;
inline constexpr std::int64_t kComplex = 7;

// Every failure of this codec is a GobError whose text starts with "gob: ".
[[nodiscard]] base::Error gobError(std::string text);

// A call header from the host.
struct RequestHeader {
  std::string service_method;
  std::uint64_t seq = 0;
};

// A reply header to the host; an empty error means success.
struct ResponseHeader {
  std::string service_method;
  std::uint64_t seq = 0;
  std::string error;
};

// One value message taken off a stream: the id of its type and the encoded
// value, without its length prefix.
struct Value {
  std::int64_t type_id = 0;
  std::string bytes;
};

// One type definition as the peer sent it.
struct WireField {
  std::string name;
  std::int64_t type_id = 0;
};
struct WireType {
  enum class Kind { Struct, Slice, Array, Map, Opaque };  // Opaque: custom marshalers, never decoded
  Kind kind = Kind::Struct;
  std::string name;
  std::vector<WireField> fields;  // Struct
  std::int64_t elem = 0;          // Slice, Array, Map
  std::int64_t key = 0;           // Map
  std::uint64_t length = 0;       // Array
};

// The host -> function stream of one connection.
class Decoder {
 public:
  // Appends bytes as they arrive, in pieces of any size.
  void feed(std::string_view bytes);

  // The next value message, after storing every definition before it;
  // nullopt when the bytes fed so far end before one is complete. An error
  // (bad framing, a bad definition, a message over kMaxMessageSize) leaves
  // the stream unusable: gob cannot resynchronise.
  Result<std::optional<Value>> next();

  // Reading a value taken from this stream. An error here concerns that
  // value only; the stream itself stays in step.
  Result<RequestHeader> requestHeader(const Value& value) const;
  // The record takes the value's bytes as its payload, trimmed in place, so
  // a payload of megabytes is never copied here.
  Result<InvocationRecord> invocationRecord(Value&& value) const;
  // Checks that value is a well-formed struct of its type, reading nothing.
  Status skip(const Value& value) const;

  // Bytes fed but not yet taken as messages.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  Status define(std::uint64_t wire_id, std::string_view body);
  // The buffered bytes [from, to) as a string of their own.
  [[nodiscard]] std::string take(std::size_t from, std::size_t to);

  std::string buffer_;
  std::size_t start_ = 0;
  std::unordered_map<std::int64_t, WireType> types_;
  std::size_t definition_bytes_ = 0;  // of the definitions taken so far
};

// The value messages of our replies, length prefix included.
[[nodiscard]] std::string encodeResponseHeader(const ResponseHeader& header);
[[nodiscard]] std::string encodeResponseRecord(const ResponseRecord& record);
[[nodiscard]] std::string encodePingRecord();
// The empty value that follows a header carrying an RPC-level error.
[[nodiscard]] std::string encodeEmptyRecord();

// What a reply value is, for the definitions it needs.
enum class ReplyType { Header, Ping, Response, Empty };

// The function -> host stream of one connection: which of our types it has
// defined so far.
class Encoder {
 public:
  // The definition messages that must precede a value of type on this
  // stream, or "" once sent; marks them as sent. Call in the order the bytes
  // leave the socket, under the lock that serialises the writes.
  [[nodiscard]] std::string_view definitionsFor(ReplyType type);

 private:
  bool defined_[4] = {};
};

}  // namespace host::gob
