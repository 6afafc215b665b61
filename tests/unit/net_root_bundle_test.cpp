// Roots looked up by subject from an indexed bundle decide as the whole
// bundle loaded at once does: each chain below is verified against both
// stores, and the verdicts must agree (and be the expected one).
#include "net/root_bundle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/trust_store.h"

namespace {

struct Key {
  std::shared_ptr<EVP_PKEY> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
};

using Name = std::shared_ptr<X509_NAME>;
using Cert = std::shared_ptr<X509>;

// A name of one common name (and an organisation), the value in the ASN.1
// string type given (V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, V_ASN1_BMPSTRING).
Name name(const std::string& common_name, int type = V_ASN1_UTF8STRING) {
  Name n(X509_NAME_new(), X509_NAME_free);
  const auto* org = reinterpret_cast<const unsigned char*>("Unit Test Trust");
  X509_NAME_add_entry_by_NID(n.get(), NID_organizationName, V_ASN1_UTF8STRING, org, -1, -1, 0);
  if (type == V_ASN1_BMPSTRING) {
    std::string wide;
    for (const char c : common_name) wide += std::string{'\0', c};
    X509_NAME_add_entry_by_NID(n.get(), NID_commonName, V_ASN1_BMPSTRING,
                               reinterpret_cast<const unsigned char*>(wide.data()), static_cast<int>(wide.size()), -1,
                               0);
  } else {
    X509_NAME_add_entry_by_NID(n.get(), NID_commonName, type,
                               reinterpret_cast<const unsigned char*>(common_name.data()), -1, -1, 0);
  }
  return n;
}

// A certificate of subject, issued as issuer_name and signed by signer; a CA when ca.
Cert certificate(const Name& subject, const Key& own, const Name& issuer_name, const Key& signer, bool ca) {
  static long serial = 1;
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), own.key.get());
  X509_set_subject_name(c.get(), subject.get());
  X509_set_issuer_name(c.get(), issuer_name.get());
  if (ca) {
    X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(c.get(), basic, -1);
    X509_EXTENSION_free(basic);
  }
  X509_sign(c.get(), signer.key.get(), EVP_sha256());
  return c;
}

std::string pem(const Cert& c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// The verdict of leaf against store: X509_V_OK or the failure's code.
int verify(X509_STORE* store, const Cert& leaf) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.get(), nullptr);
  const int ok = X509_verify_cert(context);
  const int error = X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  return ok == 1 ? X509_V_OK : error;
}

// The store flags of every store of roots (see trust_store.cpp).
X509_STORE* emptyStore() {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

X509_STORE* wholeStore(const std::string& text) {
  char path[] = "/tmp/root-bundle-test-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  X509_STORE* store = emptyStore();
  EXPECT_EQ(X509_STORE_load_file(store, path), 1);
  ::unlink(path);
  return store;
}

int objects(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(NetRootBundle, DecidesAsTheWholeBundleLoadedAtOnce) {
  const Key root_key, other_key, stranger_key, leaf_key;
  const Name root_name = name("Test Root A", V_ASN1_PRINTABLESTRING);
  const Cert root = certificate(root_name, root_key, root_name, root_key, true);
  const Name bmp_name = name("Wide Root", V_ASN1_BMPSTRING);
  const Cert bmp_root = certificate(bmp_name, other_key, bmp_name, other_key, true);
  const Name filler_name = name("Test Root B");
  const Cert filler = certificate(filler_name, other_key, filler_name, other_key, true);
  const Name stranger_name = name("Stranger Root");
  const Name leaf_name = name("leaf.example");
  // The same name as root_name as OpenSSL compares names: other string type,
  // letter case and white space.
  const Name folded = name("  test   ROOT a ", V_ASN1_UTF8STRING);
  const Cert self_listed = certificate(name("listed.example"), leaf_key, root_name, root_key, false);
  const std::string bundle = "# roots\n" + pem(filler) + pem(root) + "between\n" + pem(bmp_root) + pem(self_listed);

  const struct {
    std::string_view what;
    Cert leaf;
    int want;
  } kCases[] = {
      {"issued by a listed root", certificate(leaf_name, leaf_key, root_name, root_key, false), X509_V_OK},
      {"issuer name folded", certificate(leaf_name, leaf_key, folded, root_key, false), X509_V_OK},
      {"issued by a root of a BMPString name", certificate(leaf_name, leaf_key, bmp_name, other_key, false), X509_V_OK},
      {"a listed certificate itself", self_listed, X509_V_OK},
      {"unknown issuer", certificate(leaf_name, leaf_key, stranger_name, stranger_key, false),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"listed issuer name, other key", certificate(leaf_name, leaf_key, root_name, stranger_key, false),
       X509_V_ERR_CERT_SIGNATURE_FAILURE},
  };
  X509_STORE* whole = wholeStore(bundle);
  X509_STORE* indexed = emptyStore();
  ASSERT_TRUE(net::attachRootBundle(indexed, bundle));
  EXPECT_EQ(objects(indexed), 0);  // nothing decoded before a verification asks
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int by_whole = verify(whole, c.leaf);
    EXPECT_EQ(by_whole, c.want) << X509_verify_cert_error_string(by_whole);
    EXPECT_EQ(verify(indexed, c.leaf), by_whole);
  }
  EXPECT_LT(objects(indexed), objects(whole));  // the filler root was never asked for
  X509_STORE_free(whole);
  X509_STORE_free(indexed);
}

TEST(NetRootBundle, LeavesAnythingButPlainCertificatesToTheWholeLoad) {
  const Key key;
  const Name n = name("Plain Root");
  const std::string plain = pem(certificate(n, key, n, key, true));
  std::string trusted = plain;
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  for (const std::string& text :
       {std::string(), std::string("no certificate here\n"), trusted,
        plain + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n",
        plain + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
        plain + "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", plain.substr(0, plain.size() - 10)}) {
    SCOPED_TRACE(text);
    X509_STORE* store = emptyStore();
    EXPECT_FALSE(net::attachRootBundle(store, text));
    X509_STORE_free(store);
  }
}

}  // namespace
