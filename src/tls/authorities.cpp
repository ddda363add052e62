#include "tls/authorities.hpp"

#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace engine {

struct Authorities::Parsed {
  std::vector<X509*> List;

  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    for (X509* cert : List) {
      X509_free(cert);
    }
  }
};

Authorities::Authorities(std::string_view pem) : Certs(std::make_unique<Parsed>()) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (bio != nullptr) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      break;
    }
    Certs->List.push_back(cert);
  }
  BIO_free(bio);
  // The end of the text reads as a "no start line" fault; it must not be taken for the fault of
  // the next TLS call on this thread.
  ERR_clear_error();
}

Authorities::~Authorities() = default;

std::size_t Authorities::size() const noexcept {
  return Certs->List.size();
}

bool Authorities::addTo(void* context) const noexcept {
  return addToStore(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context)));
}

bool Authorities::addToStore(void* trust) const noexcept {
  auto* store = static_cast<X509_STORE*>(trust);
  bool added = store != nullptr;
  for (X509* cert : Certs->List) {
    // A certificate the store holds already counts as added (OpenSSL 1.1.1 and later).
    added = added && X509_STORE_add_cert(store, cert) == 1;
  }
  ERR_clear_error();
  return added;
}

}  // namespace engine
