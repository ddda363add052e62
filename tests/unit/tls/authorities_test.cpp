#include "tls/authorities.hpp"

#include "support/test_certificates.hpp"

#include <string>

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace engine {
namespace {

using namespace testcerts;

/// Whether `store` lets `cert` (self-signed) verify.
bool verifies(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, store, cert, nullptr);
  bool ok = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  return ok;
}

TEST(Authorities, AddedToAContextKeepWhatItTrustedAndAddTheirOwn) {
  KeyPtr rootKey = newKey();
  CertPtr root = newCertificate(rootKey.get(), "engine root");
  KeyPtr firstKey = newKey();
  CertPtr first = newCertificate(firstKey.get(), "first");
  KeyPtr secondKey = newKey();
  CertPtr second = newCertificate(secondKey.get(), "second");
  KeyPtr strangerKey = newKey();
  CertPtr stranger = newCertificate(strangerKey.get(), "stranger");

  Authorities added(certPem(first.get()) + certPem(second.get()));
  EXPECT_EQ(added.size(), 2u);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  ASSERT_EQ(X509_STORE_add_cert(store, root.get()), 1);
  EXPECT_FALSE(verifies(store, first.get()));

  ASSERT_TRUE(added.addTo(context.get()));
  ASSERT_TRUE(added.addTo(context.get()));  // again: what the store holds already counts
  for (X509* cert : {root.get(), first.get(), second.get()}) {
    EXPECT_TRUE(verifies(store, cert));
  }
  EXPECT_FALSE(verifies(store, stranger.get()));
}

TEST(Authorities, TextWithoutCertificatesGivesNone) {
  EXPECT_EQ(Authorities("").size(), 0u);
  EXPECT_EQ(Authorities("no PEM here").size(), 0u);
}

}  // namespace
}  // namespace engine
