/*
 * Decodes a gzip-coded body chunk by chunk through one zlib stream that lives as long as the
 * decoder. Chunks may be cut anywhere, since zlib keeps its place between write() calls. finish()
 * belongs after the last chunk and tells a complete body from a cut one by the flag that write()
 * leaves behind.
 */
#include "net/gzip_decoder.h"

#include <array>
#include <string>

#include "net/http.h"

namespace net {
namespace {

constexpr int kGzipWindow = 16 + MAX_WBITS;  // gzip wrapper only, no zlib or raw deflate

base::Error gzipError(int code, const char* reason) {
  if (code == Z_DATA_ERROR && reason != nullptr && std::string_view(reason) == "incorrect header check")
    return transportError({TransportErrorKind::Protocol, false, TransportOp::Read}, "gzip: invalid header");
  return transportError({TransportErrorKind::Protocol, false, TransportOp::Read},
                        std::string("gzip: invalid data: ") + (reason != nullptr ? reason : zError(code)));
}

}  // namespace

GzipDecoder::GzipDecoder() { ready_ = inflateInit2(&stream_, kGzipWindow) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

Status GzipDecoder::write(std::string_view coded, const Output& out) {
  if (!ready_) return std::unexpected(gzipError(Z_MEM_ERROR, "out of memory"));
  std::array<unsigned char, 64 * 1024> decoded;
  // zlib's interface takes a non-const pointer but never writes through it.
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream_.avail_in = static_cast<uInt>(coded.size());
  while (stream_.avail_in > 0) {
    // Set before decoding, so even one byte after a finished member counts as a new member begun.
    // With no input at all it stays false, and an empty body passes finish().
    in_member_ = true;
    stream_.next_out = decoded.data();
    stream_.avail_out = static_cast<uInt>(decoded.size());
    const int code = inflate(&stream_, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
      return std::unexpected(gzipError(code, stream_.msg));
    const std::size_t produced = decoded.size() - stream_.avail_out;
    // The member's checksum is tested only at its end, so an error can still follow pieces already
    // handed to out.
    if (produced > 0) RETURN_IF_ERROR(out(std::string_view(reinterpret_cast<const char*>(decoded.data()), produced)));
    if (code == Z_STREAM_END) {
      in_member_ = false;
      // Readies the same stream for a following member, keeping its gzip-only setting.
      if (inflateReset(&stream_) != Z_OK) return std::unexpected(gzipError(Z_STREAM_ERROR, stream_.msg));
    } else if (code == Z_BUF_ERROR && produced == 0) {
      break;  // zlib needs more input than there is
    }
  }
  return base::ok();
}

Status GzipDecoder::finish() const {
  if (in_member_)
    return std::unexpected(transportError({TransportErrorKind::Closed, false, TransportOp::Read}, "unexpected EOF"));
  return base::ok();
}

}  // namespace net
