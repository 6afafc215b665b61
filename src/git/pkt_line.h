// git's pkt-line framing (gitprotocol-common): four hex digits giving the
// length of the line including themselves, then the payload; "0000" flush,
// "0001" delimiter, "0002" response end. Hand-written: no packaged library
// frames git's protocol without being a git implementation itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace git {

// The longest packet git sends or accepts, its four length digits included.
inline constexpr std::size_t kMaxPktLength = 65520;
inline constexpr std::string_view kFlushPkt = "0000";
inline constexpr std::string_view kDelimPkt = "0001";

// One data packet holding payload; the payload may be at most
// kMaxPktLength - 4 bytes (longer ones are the caller's fault and abort).
[[nodiscard]] std::string pktLine(std::string_view payload);

enum class PktKind { Data, Flush, Delim, ResponseEnd };
struct Pkt {
  PktKind kind = PktKind::Data;
  std::string_view payload;  // Data only; valid during the callback
};

// Splits a byte stream into packets, fed in pieces of any size: a packet
// split across pieces is held until it is whole. Packets wholly inside a
// piece are handed over without copying.
class PktReader {
 public:
  using OnPacket = std::function<Status(const Pkt&)>;
  // Calls on_packet for each packet completed by bytes, in order; stops at
  // the first error, on_packet's own or a malformed length (type
  // "GitProtocolError": not hex, 3 (a reserved length), or over
  // kMaxPktLength).
  Status feed(std::string_view bytes, const OnPacket& on_packet);
  // Part of a packet is held: the stream ended inside it.
  [[nodiscard]] bool midPacket() const { return !held_.empty(); }

 private:
  // Length of the packet starting at text (which holds at least 4 bytes).
  static Result<std::size_t> lengthOf(std::string_view text);
  Status emit(std::string_view packet, const OnPacket& on_packet);
  std::string held_;
};

// A payload without its one trailing line feed, if it has one.
[[nodiscard]] std::string_view chompLine(std::string_view payload);

}  // namespace git
