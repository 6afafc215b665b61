// Trusted roots for TLS: parsed once into one OpenSSL X509_STORE that every
// connection shares (OpenSSL 3 takes 30-40 ms of CPU to parse a system bundle,
// which would otherwise be paid on each new connection).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

using X509_STORE = struct x509_store_st;

namespace net {

class TrustRoots {
 public:
  explicit TrustRoots(X509_STORE* store) : store_(store) {}  // takes ownership
  ~TrustRoots();
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;
  // The shared store; a connection takes its own reference (X509_STORE_up_ref).
  [[nodiscard]] X509_STORE* store() const { return store_; }

 private:
  X509_STORE* store_;
};

// Where the system's roots are: a bundle file, a hashed directory (OpenSSL's
// c_rehash layout, read lazily by subject hash), or both.
struct RootSource {
  std::string file;
  std::string dir;  // may be a colon-separated list
};

// SSL_CERT_FILE and SSL_CERT_DIR when either is set (then exactly what they
// name); otherwise the first bundle file that exists among the places the
// major distributions use, else the first hashed directory that exists.
using PathExists = std::function<bool(const std::string&)>;
[[nodiscard]] RootSource chooseRootSource(const std::function<std::optional<std::string>(std::string_view)>& env,
                                          const PathExists& exists);

// Loads the roots a RootSource names: a bundle file indexed and its roots
// decoded as verifications ask for them (root_bundle.h), a directory read by
// subject hash. A missing or unreadable place gives an empty store (every
// verification then fails), never an error.
[[nodiscard]] std::shared_ptr<const TrustRoots> loadRoots(const RootSource& source);

// The system's roots, chosen through base::env and loaded at the first call;
// later calls return the same store.
[[nodiscard]] std::shared_ptr<const TrustRoots> systemRoots();

// Parses PEM text; every "CERTIFICATE" block that decodes becomes a root,
// other blocks and text between them are skipped. Fails with type
// "CABundleError" when no usable certificate is found.
Result<std::shared_ptr<const TrustRoots>> rootsFromPem(std::string_view pem);

// How many times this process has parsed a root bundle or PEM text (a
// hashed directory counts once, when it is attached).
[[nodiscard]] std::uint64_t rootParsesForTest();

}  // namespace net
