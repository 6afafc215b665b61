// Hand-written gob codec for the RPC channel, the encoding half; see gob.h
// for the scope and why it is written here.
#include "host/gob.h"

#include <array>

namespace host::gob {
namespace {

// Our own type ids. They are the ones Go's net/rpc gives the same records
// when ping is the first call, so our streams match captures byte for byte.
constexpr std::int64_t kResponseId = 65;
constexpr std::int64_t kPingRecordId = 66;
constexpr std::int64_t kResponseRecordId = 67;
constexpr std::int64_t kErrorRecordId = 68;
constexpr std::int64_t kStackFrameId = 69;
constexpr std::int64_t kStackFrameSliceId = 70;
constexpr std::int64_t kEmptyRecordId = 71;

// ---- primitives: writing

void putUint(std::string& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  std::array<char, 8> bytes{};
  int count = 0;
  for (; value != 0; value >>= 8) bytes[static_cast<std::size_t>(count++)] = static_cast<char>(value & 0xff);
  out.push_back(static_cast<char>(256 - count));  // the negated byte count
  while (count > 0) out.push_back(bytes[static_cast<std::size_t>(--count)]);
}

// Signed values fold into bit 0; the complement is taken on the signed value
// so no negative number is ever shifted.
void putInt(std::string& out, std::int64_t value) {
  const std::uint64_t folded =
      value < 0 ? (static_cast<std::uint64_t>(~value) << 1) | 1 : static_cast<std::uint64_t>(value) << 1;
  putUint(out, folded);
}

void putString(std::string& out, std::string_view text) {
  putUint(out, text.size());
  out.append(text);
}

// Writes the (delta, value) pairs of one struct; zero fields are left out by
// the callers, the end marker by end().
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) {}
  std::string& field(int number) {
    putUint(out_, static_cast<std::uint64_t>(number - last_));
    last_ = number;
    return out_;
  }
  void end() { out_.push_back('\0'); }

 private:
  std::string& out_;
  int last_ = -1;
};

// A message: its length, the type id (negative for a definition), the value.
std::string message(std::int64_t type_id, std::string_view value) {
  std::string id;
  putInt(id, type_id);
  std::string out;
  out.reserve(9 + id.size() + value.size());
  putUint(out, id.size() + value.size());
  out.append(id);
  out.append(value);
  return out;
}

// ---- our type definitions, built from the same primitives

void putCommonType(StructWriter& outer, std::string_view name, std::int64_t id) {
  std::string& out = outer.field(0);
  StructWriter common(out);
  if (!name.empty()) putString(common.field(0), name);
  putInt(common.field(1), id);
  common.end();
}

std::string structDefinition(std::int64_t id, std::string_view name, const std::vector<WireField>& fields) {
  std::string body;
  StructWriter wire(body);
  StructWriter type(wire.field(2));  // wireType.StructT
  putCommonType(type, name, id);
  if (!fields.empty()) {
    std::string& out = type.field(1);
    putUint(out, fields.size());
    for (const WireField& f : fields) {
      StructWriter field(out);
      putString(field.field(0), f.name);
      putInt(field.field(1), f.type_id);
      field.end();
    }
  }
  type.end();
  wire.end();
  return message(-id, body);
}

std::string sliceDefinition(std::int64_t id, std::string_view name, std::int64_t elem) {
  std::string body;
  StructWriter wire(body);
  StructWriter type(wire.field(1));  // wireType.SliceT
  putCommonType(type, name, id);
  putInt(type.field(1), elem);
  type.end();
  wire.end();
  return message(-id, body);
}

// Names are informational only; these are the ones Go writes for the same
// records. A struct reached only through a slice goes unnamed.
const std::array<std::string, 4>& definitions() {
  static const std::array<std::string, 4> kDefinitions = {
      structDefinition(kResponseId, "Response", {{"ServiceMethod", kString}, {"Seq", kUint}, {"Error", kString}}),
      structDefinition(kPingRecordId, "PingRecord", {}),
      structDefinition(kResponseRecordId, "ResponseRecord", {{"Payload", kBytes}, {"Error", kErrorRecordId}}) +
          structDefinition(
              kErrorRecordId, "ErrorRecord",
              {{"Message", kString}, {"Type", kString}, {"StackTrace", kStackFrameSliceId}, {"ShouldExit", kBool}}) +
          sliceDefinition(kStackFrameSliceId, "[]*main.StackFrame", kStackFrameId) +
          structDefinition(kStackFrameId, "", {{"Path", kString}, {"Line", kInt}, {"Label", kString}}),
      structDefinition(kEmptyRecordId, "", {}),
  };
  return kDefinitions;
}

}  // namespace

// ---- encoding our values

std::string encodeResponseHeader(const ResponseHeader& header) {
  std::string value;
  StructWriter out(value);
  if (!header.service_method.empty()) putString(out.field(0), header.service_method);
  if (header.seq != 0) putUint(out.field(1), header.seq);
  if (!header.error.empty()) putString(out.field(2), header.error);
  out.end();
  return message(kResponseId, value);
}

std::string encodeResponseRecord(const ResponseRecord& record) {
  std::string value;
  value.reserve(record.payload.size() + 64);
  StructWriter out(value);
  if (!record.payload.empty()) putString(out.field(0), record.payload);
  if (record.error) {  // a present error is sent even when all its fields are zero
    const ErrorRecord& error = *record.error;
    StructWriter fields(out.field(1));
    if (!error.message.empty()) putString(fields.field(0), error.message);
    if (!error.type.empty()) putString(fields.field(1), error.type);
    if (!error.stack_trace.empty()) {
      std::string& frames = fields.field(2);
      putUint(frames, error.stack_trace.size());
      for (const StackFrame& frame : error.stack_trace) {
        StructWriter f(frames);
        if (!frame.path.empty()) putString(f.field(0), frame.path);
        if (frame.line != 0) putInt(f.field(1), frame.line);
        if (!frame.label.empty()) putString(f.field(2), frame.label);
        f.end();
      }
    }
    if (error.should_exit) putUint(fields.field(3), 1);
    fields.end();
  }
  out.end();
  return message(kResponseRecordId, value);
}

std::string encodePingRecord() { return message(kPingRecordId, std::string_view("\0", 1)); }

std::string encodeEmptyRecord() { return message(kEmptyRecordId, std::string_view("\0", 1)); }

std::string_view Encoder::definitionsFor(ReplyType type) {
  const auto index = static_cast<std::size_t>(type);
  if (defined_[index]) return {};
  defined_[index] = true;
  return definitions()[index];
}

}  // namespace host::gob
