#include "tls/material.hpp"

#include "base/base64.hpp"
#include "support/test_certificates.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace engine {
namespace {

using namespace testcerts;

std::string pkcs12Base64(EVP_PKEY* key, X509* cert, const char* passphrase) {
  PKCS12* bundle = PKCS12_create(passphrase, "client", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  int size = i2d_PKCS12(bundle, &der);
  std::string text =
      base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  PKCS12_free(bundle);
  return text;
}

struct Fixture {
  KeyPtr Key = newKey();
  CertPtr Cert = newCertificate(Key.get(), "client");
  KeyPtr OtherKey = newKey();
  CertPtr Authority = newCertificate(OtherKey.get(), "authority");
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

TEST(TlsMaterial, FaultsNameTheMemberAndNeverTheSecret) {
  const Fixture& f = fixture();
  const std::string cert = certPem(f.Cert.get());
  const std::string key = keyPem(f.Key.get());
  const std::string sealed = keyPem(f.Key.get(), "open sesame");
  const std::string bundle = pkcs12Base64(f.Key.get(), f.Cert.get(), "open sesame");
  std::string broken = cert;
  broken[broken.size() / 2] = '*';
  struct Case {
    const char* Label;
    TlsMaterial Material;
    std::string Error;
  };
  const Case cases[] = {
      {"cert alone", {.Cert = cert}, "tls: \"cert\" needs its private key in \"key\""},
      {"key alone", {.Key = key}, "tls: \"key\" needs its certificate in \"cert\""},
      {"both forms",
       {.Cert = cert, .Key = key, .Pkcs12 = bundle},
       "tls: send \"pkcs12\" or \"cert\" with \"key\", not both"},
      {"caOnly alone",
       {.CaOnly = true},
       "tls: \"caOnly\" needs the authorities to trust in \"ca\""},
      {"ca not PEM",
       {.CA = "hello"},
       "tls \"ca\": must hold PEM certificates (\"-----BEGIN CERTIFICATE-----\" blocks) only"},
      {"ca with a key",
       {.CA = cert + key},
       "tls \"ca\": must hold PEM certificates (\"-----BEGIN CERTIFICATE-----\" blocks) only"},
      {"ca broken", {.CA = cert + broken}, "tls \"ca\": certificate 2 is not valid PEM"},
      {"key of another",
       {.Cert = cert, .Key = keyPem(f.OtherKey.get())},
       "tls: \"key\" does not belong to the certificate in \"cert\""},
      {"key not PEM",
       {.Cert = cert, .Key = "secret"},
       "tls \"key\": must hold one PEM private key only"},
      {"sealed key, no passphrase",
       {.Cert = cert, .Key = sealed},
       "tls \"key\": is encrypted: send its \"passphrase\""},
      {"sealed key, wrong passphrase",
       {.Cert = cert, .Key = sealed, .Passphrase = "let me in"},
       "tls \"key\": cannot be decrypted: wrong passphrase"},
      {"bundle, wrong passphrase",
       {.Passphrase = "let me in", .Pkcs12 = bundle},
       "tls \"pkcs12\": cannot be opened: wrong passphrase"},
      {"bundle, no passphrase",
       {.Pkcs12 = bundle},
       "tls \"pkcs12\": is protected: send its \"passphrase\""},
      {"bundle not base64", {.Pkcs12 = "not base64!"}, "tls \"pkcs12\": is not valid base64"},
      {"bundle not a bundle",
       {.Pkcs12 = base64Encode("hello world")},
       "tls \"pkcs12\": is not a PKCS#12 bundle"},
      {"server name",
       {.ServerName = "evil.test\r\nX: y"},
       "tls \"serverName\": is not a host name"},
  };
  for (const Case& c : cases) {
    TlsReading reading = readTlsMaterial(c.Material);
    EXPECT_EQ(reading.Error, c.Error) << c.Label;
    EXPECT_TRUE(reading.Identity.KeyPem.empty()) << c.Label;
    EXPECT_EQ(reading.Error.find("let me in"), std::string::npos) << c.Label;
  }
}

TEST(TlsMaterial, EveryFormOfAnIdentityReadsToTheSameUnencryptedPem) {
  const Fixture& f = fixture();
  const std::string cert = certPem(f.Cert.get());
  TlsReading plain = readTlsMaterial({.Cert = cert, .Key = keyPem(f.Key.get())});
  TlsReading sealed =
      readTlsMaterial({.Cert = cert, .Key = keyPem(f.Key.get(), "pw"), .Passphrase = "pw"});
  TlsReading bundle = readTlsMaterial(
      {.Passphrase = "pw", .Pkcs12 = pkcs12Base64(f.Key.get(), f.Cert.get(), "pw")});
  TlsReading openBundle =
      readTlsMaterial({.Pkcs12 = pkcs12Base64(f.Key.get(), f.Cert.get(), nullptr)});
  for (const TlsReading* reading : {&plain, &sealed, &bundle, &openBundle}) {
    ASSERT_EQ(reading->Error, "");
    EXPECT_EQ(reading->Identity.CertificatePem, cert);
    EXPECT_EQ(reading->Identity.KeyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(reading->Identity.KeyPem, plain.Identity.KeyPem);
    EXPECT_EQ(reading->Identity.PoolKey, plain.Identity.PoolKey);
    EXPECT_TRUE(reading->Identity.hasCertificate());
  }
}

TEST(TlsMaterial, PoolKeysTellIdentitiesApart) {
  const Fixture& f = fixture();
  const std::string ca = certPem(f.Authority.get());
  const std::string cert = certPem(f.Cert.get());
  const std::string key = keyPem(f.Key.get());
  const std::string twoAuthorities = ca + "\n" + cert;
  TlsReading none = readTlsMaterial({});
  ASSERT_EQ(none.Error, "");
  EXPECT_EQ(none.Identity.PoolKey, "");
  EXPECT_FALSE(none.Identity.hasCertificate());

  TlsReading two = readTlsMaterial({.CA = twoAuthorities});
  ASSERT_EQ(two.Error, "");
  EXPECT_EQ(two.Identity.AuthoritiesPem, ca + cert);  // re-encoded: the blank line is gone

  const TlsMaterial distinct[] = {
      {.CA = ca},
      {.CA = ca, .CaOnly = true},
      {.CA = twoAuthorities},
      {.Cert = cert, .Key = key},
      {.CA = ca, .Cert = cert, .Key = key},
      {.ServerName = "api.internal"},
  };
  std::vector<std::string> keys;
  for (const TlsMaterial& material : distinct) {
    TlsReading reading = readTlsMaterial(material);
    ASSERT_EQ(reading.Error, "");
    EXPECT_EQ(reading.Identity.PoolKey.size(), 64u);
    EXPECT_EQ(readTlsMaterial(material).Identity.PoolKey, reading.Identity.PoolKey);
    keys.push_back(reading.Identity.PoolKey);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace
}  // namespace engine
