// A PEM bundle of trusted roots looked up by subject: the bundle is read and
// indexed at once, but a certificate is decoded only when a verification
// asks for its subject. Hand-written: OpenSSL reads a bundle file only by
// decoding every certificate in it (30-40 ms of CPU for a system bundle of
// some 140 roots, paid before the first connection), and by subject only
// from a hashed directory, which a bundle file is not.
//
// The trust decisions are those of the whole bundle loaded at once: a lookup
// adds to the store every certificate of the bundle whose subject equals the
// asked name as OpenSSL compares names (X509_NAME_cmp), so the store's own
// search by subject finds what it would have found among them all.
#pragma once

#include <string_view>

using X509_STORE = struct x509_store_st;

namespace net {

// Indexes pem (the text of a bundle file) and attaches it to store as a
// lookup by subject. False, with nothing attached, when the text holds
// anything but CERTIFICATE blocks (trusted-certificate or CRL blocks, a block
// that does not decode, none at all): the caller then loads it whole.
[[nodiscard]] bool attachRootBundle(X509_STORE* store, std::string_view pem);

}  // namespace net
