/*
 * Frames payloads for sending and cuts incoming bytes back into packets. feed carries the
 * unfinished tail of one piece into the next, has lengthOf read the digits once four are there,
 * and calls emit for each completed packet. An error from the callback goes straight back to the
 * caller of feed.
 */
#include "git/pkt_line.h"

#include <fmt/format.h>

#include <cstdlib>

#include "git/git_error.h"
#include "net/url.h"

namespace git {

// The length counts its own four digits: "hello\n" becomes "000ahello\n" (6 + 4 = 10).
std::string pktLine(std::string_view payload) {
  if (payload.size() > kMaxPktLength - 4) std::abort();
  return fmt::format("{:04x}{}", payload.size() + 4, payload);
}

std::string_view chompLine(std::string_view payload) {
  if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
  return payload;
}

Result<std::size_t> PktReader::lengthOf(std::string_view text) {
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::unexpected(protocolError("bad pkt-line length " + net::quoted(text.substr(0, 4))));
    length = length * 16 + static_cast<std::size_t>(digit);
  }
  // The largest length taken is fff0 (65520). 0004 passes too, as a data packet with an empty
  // payload.
  if (length == 3 || length > kMaxPktLength)
    return std::unexpected(protocolError("bad pkt-line length " + net::quoted(text.substr(0, 4))));
  return length < 4 ? 4 : length;  // 0000, 0001, 0002 take four bytes
}

Status PktReader::emit(std::string_view packet, const OnPacket& on_packet) {
  Pkt pkt;
  if (packet == "0000")
    pkt.kind = PktKind::Flush;
  else if (packet == "0001")
    pkt.kind = PktKind::Delim;
  else if (packet == "0002")
    pkt.kind = PktKind::ResponseEnd;
  else
    pkt.payload = packet.substr(4);
  return on_packet(pkt);
}

Status PktReader::feed(std::string_view bytes, const OnPacket& on_packet) {
  // First complete the packet held from earlier pieces.
  while (!held_.empty() && !bytes.empty()) {
    if (held_.size() < 4) {
      const std::size_t take = std::min(4 - held_.size(), bytes.size());
      held_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (held_.size() < 4) return {};
    }
    ASSIGN_OR_RETURN(const std::size_t length, lengthOf(held_));
    // held_ is never longer than its packet here, so the subtraction cannot wrap: with "0009he"
    // held, 9 - 6 = 3 more bytes are wanted.
    const std::size_t take = std::min(length - held_.size(), bytes.size());
    held_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (held_.size() < length) return {};
    // Moved out before the call, so the payload view does not point into held_ and midPacket is
    // already false while the callback runs.
    const std::string packet = std::move(held_);
    held_.clear();
    if (auto emitted = emit(packet, on_packet); !emitted) return emitted;
  }
  while (bytes.size() >= 4) {
    ASSIGN_OR_RETURN(const std::size_t length, lengthOf(bytes));
    if (bytes.size() < length) break;
    if (auto emitted = emit(bytes.substr(0, length), on_packet); !emitted) return emitted;
    bytes.remove_prefix(length);
  }
  held_.assign(bytes);
  return {};
}

}  // namespace git
