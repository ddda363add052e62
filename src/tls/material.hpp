#pragma once
// The TLS trust and identity a page names for its own requests (the request record's "tls"
// member, and the profiles of WebSocket tunnels): reading and checking the PEM and PKCS#12 texts
// into material that any TLS library takes from memory. No I/O; OpenSSL parses.
//
// Texts of key material and passphrases never appear in an error text: a fault names the member
// and what is wrong with it ("tls \"key\": wrong passphrase"), nothing of its content.
#include "json/decode.hpp"

#include <array>
#include <string>
#include <string_view>

namespace engine {

/// "tls": what the page sends. Every member is optional.
struct TlsMaterial {
  std::string CA{};    ///< "ca": one or more PEM certificates trusted besides the system's roots
  std::string Cert{};  ///< "cert": the client certificate as PEM (its chain may follow it)
  std::string Key{};   ///< "key": the client certificate's private key as PEM
  std::string Passphrase{};  ///< "passphrase": of an encrypted "key" or of "pkcs12"
  std::string Pkcs12{};      ///< "pkcs12": base64 of a PKCS#12 bundle (certificate, key, chain)
  std::string
      ServerName{};     ///< "serverName": the name sent in SNI and verified, not the URL's host
  bool CaOnly = false;  ///< "caOnly": trust "ca" alone, not the system's roots

  friend bool operator==(const TlsMaterial&, const TlsMaterial&) = default;
};

template <>
struct json::Schema<TlsMaterial> {
  static constexpr std::string_view Name = "TlsMaterial";
  static constexpr std::array Fields{
      json::field<&TlsMaterial::CA>("ca"),
      json::field<&TlsMaterial::Cert>("cert"),
      json::field<&TlsMaterial::Key>("key"),
      json::field<&TlsMaterial::Passphrase>("passphrase"),
      json::field<&TlsMaterial::Pkcs12>("pkcs12"),
      json::field<&TlsMaterial::ServerName>("serverName"),
      json::field<&TlsMaterial::CaOnly>("caOnly"),
  };
};

/// Checked material in one form for every consumer: PEM texts that parse, a key that matches its
/// certificate and is no longer encrypted. Its key text is wiped from memory when it goes.
struct TlsIdentity {
  std::string AuthoritiesPem;  ///< the "ca" certificates, PEM; empty for none
  bool AuthoritiesOnly = false;
  std::string CertificatePem;  ///< the client certificate, then its chain, PEM; empty for none
  std::string KeyPem;          ///< its private key, unencrypted PKCS#8 PEM; empty for none
  std::string ServerName{};    ///< empty: the URL's host
  /// SHA-256 (hex) of everything above: two requests share pooled connections only when their
  /// keys are equal. Empty for material that changes nothing (an empty "tls" object).
  std::string PoolKey;

  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = default;
  TlsIdentity(TlsIdentity&&) noexcept = default;
  TlsIdentity& operator=(const TlsIdentity&) = default;
  TlsIdentity& operator=(TlsIdentity&&) noexcept = default;
  ~TlsIdentity();

  /// Presents a client certificate.
  [[nodiscard]] bool hasCertificate() const noexcept { return !CertificatePem.empty(); }
};

/// The material as checked.
struct TlsReading {
  TlsIdentity Identity;  ///< valid when Error is empty
  std::string Error;     ///< `tls "<member>": what is wrong`, or `tls: ...` for a combination
};

/// Checks a "tls" record:
/// - "ca": one or more PEM certificates and nothing else but blanks between them;
/// - "cert" and "key" come together; "pkcs12" instead of both; the key must match the
///   certificate; an encrypted key or bundle needs the right "passphrase";
/// - "pkcs12": standard base64 of a bundle holding a certificate and its key;
/// - "serverName": a host name or address of letters, digits, '-', '.', ':' and '_' (at most 253);
/// - "caOnly" needs "ca".
TlsReading readTlsMaterial(const TlsMaterial& material);

}  // namespace engine
