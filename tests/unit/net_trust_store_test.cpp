#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <set>
#include <string>

#include "net/trust_store.h"

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

struct SourceCase {
  std::string name;
  Env env;
  std::set<std::string> existing;
  net::RootSource want;
};

TEST(NetTrustStore, ChoosesTheRootSource) {
  const std::vector<SourceCase> cases = {
      {"Debian bundle",
       {},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
       {"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"Amazon Linux bundle",
       {},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs"},
       {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"Alpine", {}, {"/etc/ssl/cert.pem"}, {"/etc/ssl/cert.pem", ""}},
      {"only a hashed directory", {}, {"/etc/ssl/certs"}, {"", "/etc/ssl/certs"}},
      {"SSL_CERT_FILE alone",
       {{"SSL_CERT_FILE", "/x/roots.pem"}},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/x/roots.pem", ""}},
      {"SSL_CERT_DIR alone",
       {{"SSL_CERT_DIR", "/x/a:/x/b"}},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"", "/x/a:/x/b"}},
      {"both variables", {{"SSL_CERT_FILE", "/f.pem"}, {"SSL_CERT_DIR", "/d"}}, {}, {"/f.pem", "/d"}},
      {"empty variables count as unset",
       {{"SSL_CERT_FILE", ""}},
       {"/etc/ssl/ca-bundle.pem"},
       {"/etc/ssl/ca-bundle.pem", ""}},
      {"nothing anywhere", {}, {}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = net::chooseRootSource(
        [&](std::string_view name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        [&](const std::string& path) { return c.existing.contains(path); });
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
  }
}

// A self-signed certificate in PEM, made for the test.
std::string selfSignedPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("unit test root"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

int certificateCount(const net::TrustRoots& roots) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(roots.store()));
}

TEST(NetTrustStore, PemWithoutUsableCertificateIsRefused) {
  for (const std::string pem :
       {"", "not a certificate at all", "-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n",
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
    SCOPED_TRACE(pem);
    const auto got = net::rootsFromPem(pem);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().type(), "CABundleError");
  }
}

TEST(NetTrustStore, PemKeepsEveryDecodableCertificate) {
  const std::string first = selfSignedPem();
  const std::string second = selfSignedPem();
  const std::string pem =
      "# comment line\n" + first + "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\nnoise\n" + second;
  const auto before = net::rootParsesForTest();
  const auto got = net::rootsFromPem(pem);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(certificateCount(**got), 2);
  EXPECT_EQ(net::rootParsesForTest(), before + 1);
}

}  // namespace
