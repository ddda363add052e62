#include "relay/tls_failure.hpp"

#include <array>

namespace engine {

namespace {

/// The TLS alerts a server sends about the client certificate it got (OpenSSL's texts).
constexpr std::array<std::string_view, 8> refusalAlerts = {
    "alert unknown ca",          "alert bad certificate",
    "alert certificate unknown", "alert unsupported certificate",
    "alert certificate expired", "alert certificate revoked",
    "alert access denied",       "alert decrypt error",
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string verificationMeaning(std::string_view failure, const TlsIdentity& identity) {
  if (contains(failure, "target host name")) {
    return identity.ServerName.empty()
               ? "the server's certificate is not for the URL's host (\"serverName\" names "
                 "another name to verify)"
               : "the server's certificate is not for the \"serverName\" " + identity.ServerName;
  }
  if (identity.AuthoritiesPem.empty()) {
    return "the server's certificate is not signed by an authority the system trusts (add its "
           "authority in \"ca\")";
  }
  return identity.AuthoritiesOnly
             ? "the server's certificate is not signed by an authority in \"ca\" (with "
               "\"caOnly\", the only ones trusted)"
             : "the server's certificate is not signed by an authority in \"ca\" or one the "
               "system trusts";
}

/// What a TLS alert from the server says about the client certificate; empty for another alert.
std::string alertMeaning(std::string_view failure, const TlsIdentity& identity) {
  if (!identity.hasCertificate()) {
    if (contains(failure, "alert certificate required")) {
      return "the server requires a client certificate and none was sent (\"cert\" and \"key\", "
             "or \"pkcs12\")";
    }
    if (contains(failure, "alert handshake failure")) {
      return "the server refused the handshake; it may require a client certificate, and none "
             "was sent (\"cert\" and \"key\", or \"pkcs12\")";
    }
    return {};
  }
  for (std::string_view alert : refusalAlerts) {
    if (contains(failure, alert)) {
      return "the server refused the client certificate";
    }
  }
  return {};
}

}  // namespace

std::string explainTlsFailure(TlsFailureKind kind, std::string_view failure,
                              const TlsIdentity& identity) {
  std::string meaning = kind == TlsFailureKind::Verification
                            ? verificationMeaning(failure, identity)
                            : alertMeaning(failure, identity);
  if (meaning.empty()) {
    return std::string(failure);
  }
  return meaning + ": " + std::string(failure);
}

}  // namespace engine
