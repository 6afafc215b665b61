#include "net/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "net/root_bundle.h"

namespace net {
namespace {

std::atomic<std::uint64_t> root_parses{0};

// Bundle files in the order Go and most TLS stacks probe them: Debian/Ubuntu,
// Fedora/RHEL/Amazon Linux, OpenSUSE, Fedora's extracted bundle, Alpine/macOS.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kHashedDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Any certificate of the roots anchors a chain, not only self-signed ones,
// and the roots are tried before certificates the peer sent.
X509_STORE* newStore() {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

std::optional<std::string> fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

TrustRoots::~TrustRoots() { X509_STORE_free(store_); }

RootSource chooseRootSource(const std::function<std::optional<std::string>(std::string_view)>& env,
                            const PathExists& exists) {
  RootSource source{env("SSL_CERT_FILE").value_or(""), env("SSL_CERT_DIR").value_or("")};
  if (!source.file.empty() || !source.dir.empty()) return source;
  for (const char* file : kBundleFiles)
    if (exists(file)) return RootSource{file, ""};
  for (const char* dir : kHashedDirs)
    if (exists(dir)) return RootSource{"", dir};
  return source;
}

std::shared_ptr<const TrustRoots> loadRoots(const RootSource& source) {
  X509_STORE* store = newStore();
  if (!source.file.empty()) {
    root_parses.fetch_add(1, std::memory_order_relaxed);
    // Indexed, each root decoded when a verification first asks for it; a
    // file that is not a plain bundle of certificates is loaded whole.
    const std::optional<std::string> text = fileText(source.file);
    if (!text || !attachRootBundle(store, *text)) (void)X509_STORE_load_file(store, source.file.c_str());
  }
  if (!source.dir.empty()) {
    root_parses.fetch_add(1, std::memory_order_relaxed);
    (void)X509_STORE_load_path(store, source.dir.c_str());
  }
  ERR_clear_error();  // a failed load must not surface in a later TLS error
  return std::make_shared<const TrustRoots>(store);
}

std::shared_ptr<const TrustRoots> systemRoots() {
  static const std::shared_ptr<const TrustRoots> roots =
      loadRoots(chooseRootSource([](std::string_view name) { return base::env::lookup(name); }, pathExists));
  return roots;
}

Result<std::shared_ptr<const TrustRoots>> rootsFromPem(std::string_view pem) {
  root_parses.fetch_add(1, std::memory_order_relaxed);
  X509_STORE* store = newStore();
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const auto end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;  // a block that does not decode is skipped
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return std::unexpected(base::makeError("CABundleError", "no usable certificate in the CA bundle"));
  }
  return std::make_shared<const TrustRoots>(store);
}

std::uint64_t rootParsesForTest() { return root_parses.load(std::memory_order_relaxed); }

}  // namespace net
