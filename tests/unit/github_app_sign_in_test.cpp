#include "github/app_sign_in.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/manual_world.h"
#include "support/scripted_transport.h"

namespace {

using std::chrono::seconds;
using testing_support::reply;
using testing_support::ScriptedTransport;

const base::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + std::chrono::hours(12);
const std::int64_t kNowEpoch = std::chrono::floor<seconds>(kNow).time_since_epoch().count();

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string pemOf(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher = nullptr) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  char passphrase[] = "secret";
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(bio.get(), key, cipher, reinterpret_cast<unsigned char*>(passphrase), cipher ? 6 : 0,
                             nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// One RSA key for the whole suite (making one takes a while), with its PEM
// forms.
struct Keys {
  Keys() : rsa(EVP_RSA_gen(2048), &EVP_PKEY_free), ec(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
    pkcs1 = pemOf(rsa.get(), true);
    pkcs8 = pemOf(rsa.get(), false);
    encrypted = pemOf(rsa.get(), false, EVP_aes_128_cbc());
    ec_pem = pemOf(ec.get(), false);
  }
  PKey rsa;
  PKey ec;
  std::string pkcs1, pkcs8, encrypted, ec_pem;
};
const Keys& keys() {
  static const Keys made;
  return made;
}

std::string base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard.push_back('=');
  std::string out(standard.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  out.resize(static_cast<std::size_t>(n) - (text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0));
  return out;
}

// The JWT's parts decoded, its signature checked against the suite's public key.
struct Jwt {
  nlohmann::json header, claims;
  bool verified = false;
};
Jwt readJwt(std::string_view jwt) {
  const auto first = jwt.find('.'), second = jwt.rfind('.');
  Jwt read;
  read.header = nlohmann::json::parse(base64UrlDecode(jwt.substr(0, first)));
  read.claims = nlohmann::json::parse(base64UrlDecode(jwt.substr(first + 1, second - first - 1)));
  const std::string signature = base64UrlDecode(jwt.substr(second + 1));
  const std::string_view input = jwt.substr(0, second);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  read.verified =
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, keys().rsa.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  return read;
}

TEST(AppKey, TakesRsaKeysInBothPemFormsOnly) {
  ASSERT_TRUE(keys().pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  ASSERT_TRUE(keys().pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  for (const std::string* pem : {&keys().pkcs1, &keys().pkcs8}) {
    SCOPED_TRACE(pem->substr(0, 31));
    EXPECT_TRUE(github::AppKey::parse(*pem));
  }
  const std::string body_line = keys().pkcs8.substr(keys().pkcs8.find('\n') + 1, 64);
  const struct {
    std::string_view name;
    std::string pem;
    std::string_view why;
  } kBad[] = {
      {"empty", "", "not a PEM private key"},
      {"junk", "not a key at all", "not a PEM private key"},
      {"cut short", keys().pkcs8.substr(0, keys().pkcs8.size() / 2), "not a PEM private key"},
      {"a body without its armour", body_line, "not a PEM private key"},
      {"encrypted", keys().encrypted, "is encrypted"},
      {"elliptic curve", keys().ec_pem, "is a EC key, not RSA"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    const auto key = github::AppKey::parse(c.pem);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().type(), "GitHubAppKeyError");
    EXPECT_NE(key.error().text().find(c.why), std::string::npos) << key.error().text();
    EXPECT_EQ(key.error().text().find(body_line.substr(0, 16)), std::string::npos);
  }
}

TEST(AppJwt, IsSignedRs256WithTheClaimsGitHubWants) {
  const auto key = github::AppKey::parse(keys().pkcs1);
  ASSERT_TRUE(key) << key.error().text();
  const auto jwt = github::appJwt(*key, "Iv1.0123abcd", kNow + std::chrono::milliseconds(900));
  ASSERT_TRUE(jwt) << jwt.error().text();
  EXPECT_EQ(jwt->find_first_of("+/= "), std::string::npos);
  const Jwt read = readJwt(*jwt);
  EXPECT_TRUE(read.verified);
  EXPECT_EQ(read.header, nlohmann::json::parse(R"({"alg":"RS256","typ":"JWT"})"));
  EXPECT_EQ(read.claims, nlohmann::json({{"iat", kNowEpoch - 60}, {"exp", kNowEpoch + 540}, {"iss", "Iv1.0123abcd"}}));
}

TEST(AppJwt, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  EXPECT_EQ(github::base64Url(""), "");
  EXPECT_EQ(github::base64Url("f"), "Zg");
  EXPECT_EQ(github::base64Url("fo"), "Zm8");
  EXPECT_EQ(github::base64Url("foo"), "Zm9v");
  EXPECT_EQ(github::base64Url("\xfb\xff\xbf"), "-_-_");
}

TEST(AppJwt, ReadsGitHubsExpiryInstants) {
  const struct {
    std::string_view text;
    std::optional<base::TimePoint> at;
  } kCases[] = {
      {"2027-01-01T12:00:00Z", kNow},
      {"2027-01-01T12:00:00.123Z", kNow},
      {"2024-02-29T23:59:59Z", std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + seconds(86399)},
      {"2027-01-01T12:00:00", std::nullopt},
      {"2027-01-01 12:00:00Z", std::nullopt},
      {"2027-02-30T12:00:00Z", std::nullopt},
      {"2027-01-01T24:00:00Z", std::nullopt},
      {"2027-01-01T12:00:00.Z", std::nullopt},
      {"2027-01-01T12:00:00+00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(github::parseUtcInstant(c.text), c.at);
  }
}

class AppExchange : public ::testing::Test {
 protected:
  static std::string answer(std::string_view token, std::string_view expires_at) {
    return nlohmann::json({{"token", token}, {"expires_at", expires_at}, {"permissions", {{"contents", "read"}}}})
        .dump();
  }
  Result<github::InstallationToken> exchange(std::string_view base = "https://api.github.com/") {
    return github::exchangeAppToken(transport_, *net::Url::parse(base), key_, app_, kNow);
  }

  github::AppKey key_ = *github::AppKey::parse(keys().pkcs8);
  github::AppIdentity app_{"Iv1.0123abcd", "4242"};
  ScriptedTransport transport_;
};

TEST_F(AppExchange, PostsTheJwtToTheInstallationsTokenPath) {
  for (const auto& [base, url] : {std::pair{"https://api.github.com/", "https://api.github.com/"},
                                  std::pair{"https://ghe.example/api/v3/", "https://ghe.example/api/v3/"}}) {
    SCOPED_TRACE(base);
    transport_.push(reply(201, {{"Content-Type", "application/json"}}, answer("ghs_abc", "2027-01-01T13:00:00Z")));
    const auto got = exchange(base);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->token, "ghs_abc");
    EXPECT_EQ(got->expires_at, kNow + std::chrono::hours(1));
    const auto sent = transport_.sent().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, std::string(url) + "app/installations/4242/access_tokens");
    EXPECT_EQ(sent.headers.get("Accept"), "application/vnd.github+json");
    const std::string authorization = sent.headers.get("Authorization");
    ASSERT_TRUE(authorization.starts_with("Bearer "));
    const Jwt jwt = readJwt(std::string_view(authorization).substr(7));
    EXPECT_TRUE(jwt.verified);
    EXPECT_EQ(jwt.claims["iss"], "Iv1.0123abcd");
  }
}

TEST_F(AppExchange, RefusalsAndBadAnswersAreClearErrors) {
  const struct {
    std::string_view name;
    int status;
    std::string body;
    std::string_view text;
  } kCases[] = {
      {"wrong installation", 404, R"({"message":"Not Found","documentation_url":"https://docs"})",
       "exchanging the App's JWT at POST /app/installations/4242/access_tokens: unexpected status code: 404 Not Found "
       "(\"Not Found\")"},
      {"bad JWT", 401, R"({"message":"A JSON web token could not be decoded"})",
       "unexpected status code: 401 Unauthorized (\"A JSON web token could not be decoded\")"},
      {"a message not shown", 500, R"({"message":"line\nbreak"})", "unexpected status code: 500 Internal Server Error"},
      {"no token", 201, R"({"expires_at":"2027-01-01T13:00:00Z"})", "the answer holds no usable \"token\""},
      {"a token with a line break", 201, answer("ghs_a\r\nX-Evil: 1", "2027-01-01T13:00:00Z"), "no usable \"token\""},
      {"no expiry", 201, R"({"token":"ghs_abc"})", "the answer holds no usable \"expires_at\""},
      {"not JSON", 201, "<html>", "no usable \"token\""},
      {"overlong", 201, std::string(github::kMaxExchangeAnswer + 1, ' '), "answer body longer than 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    transport_.push(reply(c.status, {}, c.body));
    const auto got = exchange();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().type(), "GitHubAppError");
    EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find("ghs_"), std::string::npos);
  }
}

TEST_F(AppExchange, InstallationTokenIsKeptUntilFiveMinutesBeforeItExpires) {
  testing_support::ManualWorld world(kNow);
  github::KeptToken kept;
  github::InstallationTokens tokens(key_, app_, *net::Url::parse("https://api.github.com/"), transport_, world.world,
                                    kept);
  transport_.push(reply(201, {}, answer("ghs_first", "2027-01-01T13:00:00Z")));
  transport_.push(reply(201, {}, answer("ghs_second", "2027-01-01T14:00:00Z")));
  EXPECT_EQ(tokens.get(), "ghs_first");
  world.advance(std::chrono::minutes(54) + seconds(59));
  EXPECT_EQ(tokens.get(), "ghs_first");
  EXPECT_EQ(transport_.sent().size(), 1u);
  world.advance(seconds(1));  // five minutes before it expires: exchanged again
  EXPECT_EQ(tokens.get(), "ghs_second");
  EXPECT_EQ(transport_.sent().size(), 2u);
  // What is kept outlives this run's tokens: the next run's starts with it.
  github::InstallationTokens next(key_, app_, *net::Url::parse("https://api.github.com/"), transport_, world.world,
                                  kept);
  EXPECT_EQ(next.get(), "ghs_second");
  EXPECT_EQ(transport_.sent().size(), 2u);
}

TEST_F(AppExchange, FailedExchangeIsNotKept) {
  testing_support::ManualWorld world(kNow);
  github::KeptToken kept;
  github::InstallationTokens tokens(key_, app_, *net::Url::parse("https://api.github.com/"), transport_, world.world,
                                    kept);
  transport_.push(reply(503, {}, ""));
  transport_.push(reply(201, {}, answer("ghs_later", "2027-01-01T12:04:00Z")));
  EXPECT_FALSE(tokens.get());
  // A token GitHub gave less than the renewal margin is used for the request
  // that asked for it, and exchanged again on the next.
  EXPECT_EQ(tokens.get(), "ghs_later");
  transport_.push(reply(201, {}, answer("ghs_again", "2027-01-01T13:00:00Z")));
  EXPECT_EQ(tokens.get(), "ghs_again");
  EXPECT_EQ(transport_.sent().size(), 3u);
}

}  // namespace
