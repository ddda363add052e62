#include "relay/tls_failure.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace engine {

namespace {

/// The TLS alert descriptions (RFC 8446, 6) that concern the client certificate, with the names
/// OpenSSL's error texts give them.
constexpr std::array<std::pair<int, std::string_view>, 10> alertNames = {{
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {48, "unknown ca"},
    {49, "access denied"},
    {51, "decrypt error"},
    {116, "certificate required"},
}};

/// The alerts a server sends about the client certificate it got.
constexpr std::array<std::string_view, 8> refusalAlerts = {
    "unknown ca",          "bad certificate",     "certificate unknown", "unsupported certificate",
    "certificate expired", "certificate revoked", "access denied",       "decrypt error",
};

constexpr int certificateRequiredAlert = 116;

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

/// What the alert `name` from the server says about the client certificate; empty for another
/// alert. `sawAlert(name)` tells whether the server sent it.
template <typename SawAlert>
std::string alertMeaning(const TlsIdentity& identity, SawAlert sawAlert) {
  if (!identity.hasCertificate()) {
    if (sawAlert("certificate required")) {
      return "the server requires a client certificate and none was sent (\"cert\" and \"key\", "
             "or \"pkcs12\")";
    }
    if (sawAlert("handshake failure")) {
      return "the server refused the handshake; it may require a client certificate, and none "
             "was sent (\"cert\" and \"key\", or \"pkcs12\")";
    }
    return {};
  }
  for (std::string_view alert : refusalAlerts) {
    if (sawAlert(alert)) {
      return "the server refused the client certificate";
    }
  }
  return {};
}

}  // namespace

std::string tlsAlertName(int description) {
  const auto* known =
      std::find_if(alertNames.begin(), alertNames.end(),
                   [description](const auto& entry) { return entry.first == description; });
  return known != alertNames.end() ? std::string(known->second)
                                   : "alert " + std::to_string(description);
}

std::string explainTlsFailure(TlsFailureKind kind, std::string_view failure,
                              const TlsIdentity& identity, TlsServerSaid said) {
  if (kind == TlsFailureKind::Verification) {
    return verificationMeaning(failure, identity) + ": " + std::string(failure);
  }
  const auto required = [](std::string_view alert) { return alert == "certificate required"; };
  if (!identity.hasCertificate() &&
      (said.Alert == certificateRequiredAlert ||
       (said.Alert == noTlsAlert && kind == TlsFailureKind::ConnectionLost &&
        said.AskedForCertificate))) {
    // One text whether the alert was read or overtaken by the reset of the connection the server
    // closed right after it.
    return alertMeaning(identity, required) +
           ": the server asked for one in the TLS handshake and closed the connection without it";
  }
  if (said.Alert != noTlsAlert) {
    const std::string name = tlsAlertName(said.Alert);
    std::string meaning =
        alertMeaning(identity, [&](std::string_view alert) { return alert == name; });
    if (!meaning.empty()) {
      return meaning + ": the server sent the TLS alert \"" + name + "\"";
    }
  }
  // The alert as OpenSSL's text names it ("tlsv13 alert certificate required").
  std::string meaning = alertMeaning(identity, [&](std::string_view alert) {
    return contains(failure, "alert " + std::string(alert));
  });
  if (meaning.empty()) {
    return std::string(failure);
  }
  return meaning + ": " + std::string(failure);
}

}  // namespace engine
