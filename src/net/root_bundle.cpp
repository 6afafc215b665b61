#include "net/root_bundle.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----";

// One DER element: its tag, and where its contents lie in the text.
struct Element {
  unsigned char tag = 0;
  std::size_t start = 0;   // first byte of the element (its tag)
  std::size_t body = 0;    // first byte of its contents
  std::size_t length = 0;  // of its contents
  [[nodiscard]] std::size_t end() const { return body + length; }
};

// The element at `at` of der, within limit; nullopt when it does not fit.
// Tags of one byte and definite lengths only: what DER allows in a
// certificate's outer layers.
std::optional<Element> elementAt(std::string_view der, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Element e{static_cast<unsigned char>(der[at]), at, at + 2, 0};
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(der[at + 1]);
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || e.body + octets > limit) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<unsigned char>(der[e.body + i]);
    e.body += octets;
  }
  if (length > limit - e.body) return std::nullopt;
  e.length = length;
  return e;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kOid = 0x06;
constexpr std::string_view kCommonNameOid("\x55\x04\x03", 3);  // 2.5.4.3

// The string types that OpenSSL's name comparison converts to UTF-8 and
// folds; for them a value of ASCII bytes is its own UTF-8.
bool isFoldedStringTag(unsigned char tag) {
  return tag == 0x0c /* UTF8 */ || tag == 0x13 /* Printable */ || tag == 0x14 /* T61 */ || tag == 0x16 /* IA5 */ ||
         tag == 0x1a /* Visible */;
}

// Adds the folded form of one common name value to key: ASCII letters in
// lower case, white space dropped. Names that compare equal (OpenSSL lower-
// cases ASCII and collapses white space) give equal keys. False when the
// value's bytes say nothing so simple (another string type, non-ASCII).
bool addFolded(std::string& key, int type_tag, std::string_view value) {
  if (!isFoldedStringTag(static_cast<unsigned char>(type_tag))) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return false;
    if (byte == ' ' || (byte >= '\t' && byte <= '\r')) continue;
    key += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : c;
  }
  key += '\x1f';
  return true;
}

// The search key of a Name in DER: its common names folded, in order;
// nullopt when it cannot be formed (the name is then a candidate for every
// lookup).
std::optional<std::string> nameKey(std::string_view der, const Element& name) {
  std::string key;
  for (std::size_t at = name.body; at < name.end();) {
    const auto rdn = elementAt(der, at, name.end());
    if (!rdn || rdn->tag != kSet) return std::nullopt;
    for (std::size_t in = rdn->body; in < rdn->end();) {
      const auto pair = elementAt(der, in, rdn->end());
      if (!pair || pair->tag != kSequence) return std::nullopt;
      const auto oid = elementAt(der, pair->body, pair->end());
      if (!oid || oid->tag != kOid) return std::nullopt;
      if (der.substr(oid->body, oid->length) == kCommonNameOid) {
        const auto value = elementAt(der, oid->end(), pair->end());
        if (!value || !addFolded(key, value->tag, der.substr(value->body, value->length))) return std::nullopt;
      }
      in = pair->end();
    }
    at = rdn->end();
  }
  return key;
}

// The same key of a decoded name.
std::optional<std::string> nameKey(const X509_NAME* name) {
  std::string key;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                 static_cast<std::size_t>(ASN1_STRING_length(value)));
    // V_ASN1_* string types are their universal tags.
    if (!addFolded(key, ASN1_STRING_type(value), bytes)) return std::nullopt;
  }
  return key;
}

struct Root {
  std::size_t start = 0;  // the certificate's DER within Bundle::der
  std::size_t length = 0;
  std::size_t subject_start = 0;
  std::size_t subject_length = 0;
  std::optional<std::string> key;
  X509_NAME* subject = nullptr;  // decoded when first compared
  X509* certificate = nullptr;   // decoded when first matched
  bool unusable = false;         // does not decode
};

class Bundle {
 public:
  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ~Bundle() {
    for (Root& root : roots_) {
      X509_NAME_free(root.subject);
      X509_free(root.certificate);
    }
  }

  // False when pem is not a plain bundle of certificates (see attachRootBundle).
  bool index(std::string_view pem) {
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
      if (pem.substr(at, kCertificateBegin.size()) != kCertificateBegin) return false;
      const std::size_t text = at + kCertificateBegin.size();
      const std::size_t end = pem.find(kCertificateEnd, text);
      if (end == std::string_view::npos) return false;
      if (!add(pem.substr(text, end - text))) return false;
      at = end + kCertificateEnd.size();
    }
    return !roots_.empty();
  }

  // Adds every root whose subject is name to store; the first one goes into ret.
  int find(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    const std::optional<std::string> key = nameKey(name);
    std::lock_guard guard(mutex_);
    X509* found = nullptr;
    for (Root& root : roots_) {
      if (root.unusable || (key && root.key && *key != *root.key)) continue;
      if (root.subject == nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der_.data() + root.subject_start);
        root.subject = d2i_X509_NAME(nullptr, &bytes, static_cast<long>(root.subject_length));
        if (root.subject == nullptr) {
          root.unusable = true;
          continue;
        }
      }
      if (X509_NAME_cmp(root.subject, name) != 0) continue;
      if (root.certificate == nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der_.data() + root.start);
        root.certificate = d2i_X509(nullptr, &bytes, static_cast<long>(root.length));
        if (root.certificate == nullptr) {
          root.unusable = true;
          continue;
        }
        (void)X509_STORE_add_cert(store, root.certificate);  // a duplicate of one there is no failure
      }
      if (found == nullptr) found = root.certificate;
    }
    if (found == nullptr || X509_OBJECT_set1_X509(ret, found) != 1) return 0;
    // OpenSSL takes the object a lookup fills as lent, not given (it counts
    // a reference of its own and never frees this one), so the reference
    // set1 counted goes back: the root lives on in the store and here.
    X509_free(found);
    return 1;
  }

 private:
  // One block's base64 text: decoded, and its subject found by walking
  // Certificate -> TBSCertificate -> [version] serial signature issuer
  // validity subject.
  bool add(std::string_view base64) {
    std::string compact;
    compact.reserve(base64.size());
    for (const char c : base64)
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    if (compact.empty() || compact.size() % 4 != 0) return false;
    const std::size_t start = der_.size();
    der_.resize(start + compact.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der_.data() + start),
                        reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (decoded < 0) return false;
    const std::string_view der(der_);
    const std::size_t limit = start + static_cast<std::size_t>(decoded);
    const auto certificate = elementAt(der, start, limit);
    if (!certificate || certificate->tag != kSequence) return false;
    const auto tbs = elementAt(der, certificate->body, certificate->end());
    if (!tbs || tbs->tag != kSequence) return false;
    std::size_t at = tbs->body;
    if (const auto version = elementAt(der, at, tbs->end()); version && version->tag == 0xa0) at = version->end();
    for (int skipped = 0; skipped < 4; ++skipped) {  // serial, signature, issuer, validity
      const auto field = elementAt(der, at, tbs->end());
      if (!field) return false;
      at = field->end();
    }
    const auto subject = elementAt(der, at, tbs->end());
    if (!subject || subject->tag != kSequence) return false;
    der_.resize(certificate->end());
    roots_.push_back(Root{start, certificate->end() - start, subject->start, subject->end() - subject->start,
                          nameKey(der, *subject)});
    return true;
  }

  std::mutex mutex_;  // verifications on several threads look up at once
  std::string der_;   // every certificate's DER, one after the other
  std::vector<Root> roots_;
};

int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  return bundle == nullptr ? 0 : bundle->find(X509_LOOKUP_get_store(lookup), name, ret);
}

void freeLookup(X509_LOOKUP* lookup) { delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup)); }

// One method for the process; OpenSSL keeps a pointer to it in every lookup.
X509_LOOKUP_METHOD* bundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("root bundle by subject");
    X509_LOOKUP_meth_set_get_by_subject(m, &getBySubject);
    X509_LOOKUP_meth_set_free(m, &freeLookup);
    return m;
  }();
  return method;
}

}  // namespace

bool attachRootBundle(X509_STORE* store, std::string_view pem) {
  auto bundle = std::make_unique<Bundle>();
  if (!bundle->index(pem)) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, bundleMethod());
  if (lookup == nullptr) return false;
  X509_LOOKUP_set_method_data(lookup, bundle.release());
  return true;
}

}  // namespace net
