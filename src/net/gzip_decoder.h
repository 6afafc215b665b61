// Streaming gzip decoding of an answer's body, on zlib. Hand-written because
// libcurl's own decoding takes whatever coding the answer names (deflate, br,
// zstd, a chain such as "gzip, gzip") once any is asked for, and only gzip is
// to be decoded; everything else is kept exactly as received.
#pragma once

#include <zlib.h>

#include <functional>
#include <string_view>

#include "base/error.h"

namespace net {

class GzipDecoder {
 public:
  using Output = std::function<Status(std::string_view)>;
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next coded bytes, handing every decoded piece to out (whose
  // error is returned as it is). Several gzip members in a row are decoded
  // one after the other. Errors (type "TransportError", kind Protocol, read):
  // "gzip: invalid header", "gzip: invalid data: <zlib's reason>".
  Status write(std::string_view coded, const Output& out);
  // Once the coded bytes have ended: fails with "unexpected EOF" (kind
  // Closed) when they stopped inside a member.
  Status finish() const;

 private:
  z_stream stream_{};
  bool ready_ = false;      // inflateInit2 succeeded
  bool in_member_ = false;  // a member has begun and not yet ended
};

}  // namespace net
