#pragma once
// A certificate as plain data (`certificateFacts`: X509 -> CertificateFacts), and the check of a
// peer's chain and name against the engine's trust (`chainCheckFailure`), run when verification
// is off to tell the page why it would have failed. OpenSSL only: no I/O, no curl.
#include "relay/connection_facts.hpp"
#include "tls/authorities.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace engine {

/// Subject and issuer (RFC 2253, UTF-8 kept), validity (ISO 8601 UTC), the DNS and IP subject
/// alternative names, and the SHA-256 fingerprint of `certificate`.
CertificateFacts certificateFacts(X509* certificate);

/// The roots a chain is checked against: a file and a folder (OpenSSL's hashed layout), or the
/// system's when both are empty (then SSL_CERT_FILE and SSL_CERT_DIR apply, as for libcurl); and
/// the request's own authorities, added to those roots or, with ExtraOnly, trusted alone.
struct TrustPaths {
  std::string CAFile;
  std::string CAPath;
  const Authorities* Extra = nullptr;  ///< the request's "ca", when it sent one
  bool ExtraOnly = false;              ///< its "caOnly"
};

/// Checks `leaf` (with the other certificates the peer sent, `chain`, which may be null) for a TLS
/// server named `host` (an IP address when `hostIsIP`) as a verifying client would: a chain to a
/// trusted root, validity now, the purpose, then the name. Returns OpenSSL's reason for the first
/// fault (e.g. "certificate has expired", "hostname mismatch"), nothing when the check passes.
std::optional<std::string> chainCheckFailure(X509* leaf, STACK_OF(X509) * chain,
                                             const TrustPaths& trust, std::string_view host,
                                             bool hostIsIP);

}  // namespace engine
