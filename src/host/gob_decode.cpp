// Hand-written gob codec for the RPC channel, the decoding half; see gob.h
// for the scope and why it is written here.
#include "host/gob.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace host::gob {

base::Error gobError(std::string text) { return base::makeError("GobError", "gob: " + text); }

namespace {

// The first id a sender may give its own types is 65.
constexpr std::int64_t kFirstUserId = 65;
// Go numbers types with 32-bit ints; a larger id is corrupt input.
constexpr std::int64_t kMaxTypeId = std::numeric_limits<std::int32_t>::max();

// A value message of at least this size that fills most of the decoder's
// buffer leaves with the buffer itself (see Decoder::take); below it, copying
// the value out is cheaper than giving the buffer up.
constexpr std::size_t kMinTakenWhole = 64 * 1024;

// ---- primitives: reading

// Reads one message's bytes; every read checks the bytes are there.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - at_; }

  Result<std::uint64_t> readUint() {
    if (at_ >= bytes_.size()) return std::unexpected(gobError("value runs past the end of its message"));
    const auto first = static_cast<unsigned char>(bytes_[at_++]);
    if (first < 0x80) return first;
    const std::size_t count = 256u - first;
    if (count > 8) return std::unexpected(gobError(fmt::format("bad integer count byte 0x{:02x}", first)));
    if (count > remaining()) return std::unexpected(gobError("value runs past the end of its message"));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at_++]);
    return value;
  }

  Result<std::int64_t> readInt() {
    ASSIGN_OR_RETURN(const std::uint64_t folded, readUint());
    const auto half = static_cast<std::int64_t>(folded >> 1);
    return (folded & 1) ? ~half : half;
  }

  // A byte count followed by that many bytes.
  Result<std::string_view> readBytes() {
    ASSIGN_OR_RETURN(const std::uint64_t size, readUint());
    if (size > remaining()) return std::unexpected(gobError("byte count runs past the end of its message"));
    const std::string_view out = bytes_.substr(at_, size);
    at_ += size;
    return out;
  }

  // An element count: each element takes at least one byte, so a count
  // beyond the remaining bytes is corrupt and must not drive a loop.
  Result<std::uint64_t> readCount() {
    ASSIGN_OR_RETURN(const std::uint64_t count, readUint());
    if (count > remaining()) return std::unexpected(gobError("element count runs past the end of its message"));
    return count;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

using TypeTable = std::unordered_map<std::int64_t, WireType>;

Result<const WireType*> findType(const TypeTable& types, std::int64_t id) {
  const auto it = types.find(id);
  if (it == types.end()) return std::unexpected(gobError(fmt::format("unknown type id {}", id)));
  return &it->second;
}

Status skipValue(Cursor& in, const TypeTable& types, std::int64_t id, int depth);

// Walks one struct value of wire type id. For each field present, visit(field,
// in) reads it and returns true, or returns false to have it skipped.
template <class Visit>
Status readStruct(Cursor& in, const TypeTable& types, std::int64_t id, int depth, Visit&& visit) {
  if (depth > kMaxNesting) return std::unexpected(gobError("value nested too deeply"));
  ASSIGN_OR_RETURN(const WireType* type, findType(types, id));
  if (type->kind != WireType::Kind::Struct)
    return std::unexpected(gobError(fmt::format("type id {} is not a struct", id)));
  const std::size_t count = type->fields.size();
  std::size_t next = 0;  // the lowest field number the next delta may reach
  for (;;) {
    ASSIGN_OR_RETURN(const std::uint64_t delta, in.readUint());
    if (delta == 0) return base::ok();
    if (delta > count - next)
      return std::unexpected(gobError(fmt::format("field number out of range in type id {}", id)));
    const std::size_t number = next + delta - 1;
    next = number + 1;
    const WireField& field = type->fields[number];
    ASSIGN_OR_RETURN(const bool taken, visit(field, in));
    if (!taken) RETURN_IF_ERROR(skipValue(in, types, field.type_id, depth + 1));
  }
}

Status skipValue(Cursor& in, const TypeTable& types, std::int64_t id, int depth) {
  if (depth > kMaxNesting) return std::unexpected(gobError("value nested too deeply"));
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat: RETURN_IF_ERROR(in.readUint()); return base::ok();
    case kComplex:
      for (int part = 0; part < 2; ++part) RETURN_IF_ERROR(in.readUint());
      return base::ok();
    case kBytes:
    case kString: RETURN_IF_ERROR(in.readBytes()); return base::ok();
    default: break;
  }
  ASSIGN_OR_RETURN(const WireType* type, findType(types, id));
  switch (type->kind) {
    case WireType::Kind::Struct:
      return readStruct(in, types, id, depth, [](const WireField&, Cursor&) -> Result<bool> { return false; });
    case WireType::Kind::Slice:
    case WireType::Kind::Array: {
      ASSIGN_OR_RETURN(const std::uint64_t count, in.readCount());
      for (std::uint64_t i = 0; i < count; ++i) RETURN_IF_ERROR(skipValue(in, types, type->elem, depth + 1));
      return base::ok();
    }
    case WireType::Kind::Map: {
      ASSIGN_OR_RETURN(const std::uint64_t count, in.readCount());
      for (std::uint64_t i = 0; i < count; ++i) {
        RETURN_IF_ERROR(skipValue(in, types, type->key, depth + 1));
        RETURN_IF_ERROR(skipValue(in, types, type->elem, depth + 1));
      }
      return base::ok();
    }
    case WireType::Kind::Opaque: break;
  }
  return std::unexpected(gobError(fmt::format("values of type id {} (custom marshaler) are not supported", id)));
}

// ---- reading type definitions (the wireType struct and its parts)

// The definitions describe themselves with Go's bootstrap types; their field
// lists are fixed, so they are read by number rather than through a table.
// Field by field, this walks a struct whose fields are read by visit(number,
// in); a number beyond `fields` is corrupt.
template <class Visit>
Status readFixedStruct(Cursor& in, std::size_t fields, Visit&& visit) {
  std::size_t next = 0;
  for (;;) {
    ASSIGN_OR_RETURN(const std::uint64_t delta, in.readUint());
    if (delta == 0) return base::ok();
    if (delta > fields - next) return std::unexpected(gobError("field number out of range in a type definition"));
    const std::size_t number = next + delta - 1;
    next = number + 1;
    RETURN_IF_ERROR(visit(number, in));
  }
}

Result<std::int64_t> readTypeId(Cursor& in) {
  ASSIGN_OR_RETURN(const std::int64_t id, in.readInt());
  if (id <= 0 || id > kMaxTypeId) return std::unexpected(gobError(fmt::format("bad type id {} in a definition", id)));
  return id;
}

// CommonType { Name string, Id int }
Status readCommonType(Cursor& in, WireType& type) {
  return readFixedStruct(in, 2, [&](std::size_t number, Cursor& c) -> Status {
    if (number == 0) {
      ASSIGN_OR_RETURN(const std::string_view name, c.readBytes());
      type.name = name;
      return base::ok();
    }
    RETURN_IF_ERROR(c.readInt());  // the message's own id counts
    return base::ok();
  });
}

// fieldType { Name string, Id int }
Status readFieldType(Cursor& in, WireField& field) {
  const auto visit = [&](std::size_t number, Cursor& c) -> Status {
    if (number == 0) {
      ASSIGN_OR_RETURN(const std::string_view name, c.readBytes());
      field.name = name;
      return base::ok();
    }
    ASSIGN_OR_RETURN(field.type_id, readTypeId(c));
    return base::ok();
  };
  RETURN_IF_ERROR(readFixedStruct(in, 2, visit));
  if (field.type_id == 0) return std::unexpected(gobError("field without a type in a definition"));
  return base::ok();
}

// structType { CommonType, Field []fieldType }
Status readStructType(Cursor& in, WireType& type) {
  return readFixedStruct(in, 2, [&](std::size_t number, Cursor& c) -> Status {
    if (number == 0) return readCommonType(c, type);
    ASSIGN_OR_RETURN(const std::uint64_t count, c.readCount());
    type.fields.resize(count);
    for (WireField& field : type.fields) RETURN_IF_ERROR(readFieldType(c, field));
    return base::ok();
  });
}

// sliceType { CommonType, Elem int }, arrayType { CommonType, Elem int, Len int },
// mapType { CommonType, Key int, Elem int }
Status readContainerType(Cursor& in, WireType& type) {
  const std::size_t fields = type.kind == WireType::Kind::Slice ? 2 : 3;
  const auto visit = [&](std::size_t number, Cursor& c) -> Status {
    if (number == 0) return readCommonType(c, type);
    if (type.kind == WireType::Kind::Array && number == 2) {
      ASSIGN_OR_RETURN(const std::int64_t length, c.readInt());
      if (length < 0) return std::unexpected(gobError("negative array length in a definition"));
      type.length = static_cast<std::uint64_t>(length);
      return base::ok();
    }
    std::int64_t& target = type.kind == WireType::Kind::Map && number == 1 ? type.key : type.elem;
    ASSIGN_OR_RETURN(target, readTypeId(c));
    return base::ok();
  };
  RETURN_IF_ERROR(readFixedStruct(in, fields, visit));
  if (type.elem == 0 || (type.kind == WireType::Kind::Map && type.key == 0))
    return std::unexpected(gobError("container without an element type in a definition"));
  return base::ok();
}

// wireType { ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT,
// TextMarshalerT }: exactly one is set.
Result<WireType> readWireType(Cursor& in) {
  WireType type;
  int set = 0;
  const auto visit = [&](std::size_t number, Cursor& c) -> Status {
    ++set;
    switch (number) {
      case 0: type.kind = WireType::Kind::Array; return readContainerType(c, type);
      case 1: type.kind = WireType::Kind::Slice; return readContainerType(c, type);
      case 2: type.kind = WireType::Kind::Struct; return readStructType(c, type);
      case 3: type.kind = WireType::Kind::Map; return readContainerType(c, type);
      default:  // custom marshalers: { CommonType }
        type.kind = WireType::Kind::Opaque;
        return readFixedStruct(c, 1, [&](std::size_t, Cursor& inner) { return readCommonType(inner, type); });
    }
  };
  RETURN_IF_ERROR(readFixedStruct(in, 7, visit));
  if (set != 1) return std::unexpected(gobError("a type definition must describe exactly one type"));
  return type;
}

// ---- reading our fields

// Checks that a known field arrives with the wire type we read it as.
Status expectType(const WireField& field, std::int64_t want, std::string_view record) {
  if (field.type_id == want) return base::ok();
  return std::unexpected(
      gobError(fmt::format("wrong wire type (id {}) for field {}.{}", field.type_id, record, field.name)));
}

Status readText(const WireField& field, std::int64_t want, std::string_view record, Cursor& in, std::string& out) {
  RETURN_IF_ERROR(expectType(field, want, record));
  ASSIGN_OR_RETURN(const std::string_view text, in.readBytes());
  out = text;
  return base::ok();
}

Status readSigned(const WireField& field, std::string_view record, Cursor& in, std::int64_t& out) {
  RETURN_IF_ERROR(expectType(field, kInt, record));
  ASSIGN_OR_RETURN(out, in.readInt());
  return base::ok();
}

// A top-level value: a struct of type value.type_id filling the whole message.
template <class Visit>
Status readTopLevel(const TypeTable& types, const Value& value, Visit&& visit) {
  Cursor in(value.bytes);
  RETURN_IF_ERROR(readStruct(in, types, value.type_id, 0, visit));
  if (in.remaining() != 0) return std::unexpected(gobError("trailing bytes after a value"));
  return base::ok();
}

}  // namespace

// ---- Decoder

void Decoder::feed(std::string_view bytes) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {  // keep the unread tail at the front
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Value>> Decoder::next() {
  for (;;) {
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    if (pending.empty()) return std::nullopt;
    // The length prefix is a uint; it can be judged before the body is here.
    const auto first = static_cast<unsigned char>(pending[0]);
    std::size_t prefix = 1;
    std::uint64_t length = first;
    if (first >= 0x80) {
      const std::size_t count = 256u - first;
      if (count > 8) return std::unexpected(gobError(fmt::format("bad message length byte 0x{:02x}", first)));
      if (pending.size() < 1 + count) return std::nullopt;
      length = 0;
      for (std::size_t i = 1; i <= count; ++i) length = (length << 8) | static_cast<unsigned char>(pending[i]);
      prefix += count;
    }
    if (length == 0) return std::unexpected(gobError("empty message"));
    if (length > kMaxMessageSize)
      return std::unexpected(
          gobError(fmt::format("message of {} bytes exceeds the limit of {} bytes", length, kMaxMessageSize)));
    if (pending.size() - prefix < length) {
      buffer_.reserve(start_ + prefix + length);
      return std::nullopt;
    }
    const std::string_view body = pending.substr(prefix, length);
    const std::size_t end = start_ + prefix + length;
    start_ = end;

    Cursor in(body);
    ASSIGN_OR_RETURN(const std::int64_t id, in.readInt());
    const std::string_view rest = body.substr(body.size() - in.remaining());
    if (id < 0) {
      // Negated as unsigned: the most negative id has no positive int64.
      RETURN_IF_ERROR(define(0 - static_cast<std::uint64_t>(id), rest));
      continue;
    }
    if (id == 0) return std::unexpected(gobError("message with type id 0"));
    return Value{id, take(end - rest.size(), end)};
  }
}

// A large value that fills most of the buffer (an invocation's payload)
// moves out with the buffer, and the few bytes after it are copied into a
// new one instead, so its bytes are held once rather than twice.
std::string Decoder::take(std::size_t from, std::size_t to) {
  const std::size_t size = to - from;
  if (size < kMinTakenWhole || buffer_.size() - to >= size) return buffer_.substr(from, size);
  std::string rest = buffer_.substr(to);
  std::string out = std::move(buffer_);
  out.resize(to);
  out.erase(0, from);
  buffer_ = std::move(rest);
  start_ = 0;
  return out;
}

Status Decoder::define(std::uint64_t wire_id, std::string_view body) {
  if (wire_id < std::uint64_t{kFirstUserId} || wire_id > std::uint64_t{kMaxTypeId})
    return std::unexpected(gobError(fmt::format("definition of reserved type id {}", wire_id)));
  const auto id = static_cast<std::int64_t>(wire_id);
  if (types_.contains(id)) return std::unexpected(gobError(fmt::format("duplicate definition of type id {}", id)));
  if (types_.size() >= kMaxTypesPerStream)
    return std::unexpected(gobError(fmt::format("more than {} type definitions", kMaxTypesPerStream)));
  if (body.size() > kMaxDefinitionBytes - definition_bytes_)
    return std::unexpected(gobError(fmt::format("type definitions of more than {} bytes", kMaxDefinitionBytes)));
  definition_bytes_ += body.size();
  Cursor in(body);
  ASSIGN_OR_RETURN(WireType type, readWireType(in));
  if (in.remaining() != 0) return std::unexpected(gobError("trailing bytes after a type definition"));
  types_.emplace(id, std::move(type));
  return base::ok();
}

Result<RequestHeader> Decoder::requestHeader(const Value& value) const {
  RequestHeader header;
  const auto visit = [&](const WireField& field, Cursor& in) -> Result<bool> {
    if (field.name == "ServiceMethod") {
      RETURN_IF_ERROR(readText(field, kString, "Request", in, header.service_method));
      return true;
    }
    if (field.name == "Seq") {
      RETURN_IF_ERROR(expectType(field, kUint, "Request"));
      ASSIGN_OR_RETURN(header.seq, in.readUint());
      return true;
    }
    return false;
  };
  RETURN_IF_ERROR(readTopLevel(types_, value, visit));
  return header;
}

Result<InvocationRecord> Decoder::invocationRecord(Value&& value) const {
  constexpr std::string_view kRecord = "InvocationRecord";
  InvocationRecord record;
  struct TextField {
    std::string_view name;
    std::int64_t type;
    std::string InvocationRecord::*member;
  };
  static constexpr TextField kTextFields[] = {
      {"RequestId", kString, &InvocationRecord::request_id},
      {"XAmznTraceId", kString, &InvocationRecord::xamzn_trace_id},
      {"InvokedFunctionArn", kString, &InvocationRecord::invoked_function_arn},
      {"CognitoIdentityId", kString, &InvocationRecord::cognito_identity_id},
      {"CognitoIdentityPoolId", kString, &InvocationRecord::cognito_identity_pool_id},
      {"ClientContext", kBytes, &InvocationRecord::client_context},
  };
  const auto visitDeadline = [&](const WireField& part, Cursor& in) -> Result<bool> {
    if (part.name == "Seconds") {
      RETURN_IF_ERROR(readSigned(part, "Deadline", in, record.deadline.seconds));
      return true;
    }
    if (part.name == "Nanos") {
      RETURN_IF_ERROR(readSigned(part, "Deadline", in, record.deadline.nanos));
      return true;
    }
    return false;
  };
  std::optional<std::string_view> payload;  // within value.bytes
  const auto visit = [&](const WireField& field, Cursor& in) -> Result<bool> {
    if (field.name == "Payload") {
      RETURN_IF_ERROR(expectType(field, kBytes, kRecord));
      ASSIGN_OR_RETURN(payload, in.readBytes());
      return true;
    }
    for (const TextField& text : kTextFields) {
      if (field.name != text.name) continue;
      RETURN_IF_ERROR(readText(field, text.type, kRecord, in, record.*text.member));
      return true;
    }
    if (field.name != "Deadline") return false;
    RETURN_IF_ERROR(readStruct(in, types_, field.type_id, 1, visitDeadline));
    return true;
  };
  RETURN_IF_ERROR(readTopLevel(types_, value, visit));
  if (payload) {  // trimmed out of the value's own bytes, never copied
    const auto at = static_cast<std::size_t>(payload->data() - value.bytes.data());
    const std::size_t size = payload->size();
    record.payload = std::move(value.bytes);
    record.payload.resize(at + size);
    record.payload.erase(0, at);
  }
  return record;
}

Status Decoder::skip(const Value& value) const {
  return readTopLevel(types_, value, [](const WireField&, Cursor&) -> Result<bool> { return false; });
}

}  // namespace host::gob
