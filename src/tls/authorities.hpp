#pragma once
// Authorities: the certificates of a TLS identity's "ca", parsed once and added to the trust of
// many OpenSSL contexts (one per outbound connection). No I/O.
#include <cstddef>
#include <memory>
#include <string_view>

namespace engine {

class Authorities {
 public:
  /// Parses the PEM certificates of `pem` (as readTlsMaterial wrote them: certificates only).
  /// Empty when `pem` holds none.
  explicit Authorities(std::string_view pem);
  ~Authorities();
  Authorities(const Authorities&) = delete;
  Authorities& operator=(const Authorities&) = delete;

  /// How many certificates were read.
  [[nodiscard]] std::size_t size() const noexcept;

  /// Adds these authorities to the certificate store of the OpenSSL context `context` (an
  /// `SSL_CTX*`): the roots it trusts stay trusted. False when OpenSSL ran out of memory.
  /// Thread safety: any thread; the store must not be in use by another thread.
  bool addTo(void* context) const noexcept;

  /// Adds these authorities to the certificate store `store` (an `X509_STORE*`). False when
  /// OpenSSL ran out of memory. Thread safety: as addTo.
  bool addToStore(void* store) const noexcept;

 private:
  struct Parsed;
  std::unique_ptr<Parsed> Certs;
};

}  // namespace engine
