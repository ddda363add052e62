#pragma once
// explainTlsFailure: libcurl's text of a failed TLS exchange, told in the words of the page's
// "tls" record when the failure is one that the page's own authorities, client certificate or
// server name bear on. The OpenSSL texts it reads ("tlsv13 alert certificate required") say what
// happened on the wire but not what the page can do about it. Pure.
#include "tls/material.hpp"

#include <string>
#include <string_view>

namespace engine {

/// How libcurl ended the exchange.
enum class TlsFailureKind {
  Other,         ///< any other failure (a TLS alert from the server shows in its text)
  Verification,  ///< CURLE_PEER_FAILED_VERIFICATION: the server's certificate was not accepted
  /// Sending the request or reading the answer failed at the socket (a reset, a closed
  /// connection) before any answer came.
  ConnectionLost,
};

/// No alert from the server was seen on the connection.
inline constexpr int noTlsAlert = -1;

/// What the server's own TLS messages on the connection said, as far as they were read.
struct TlsServerSaid {
  int Alert = noTlsAlert;            ///< the fatal alert it sent (RFC 8446, 6)
  bool AskedForCertificate = false;  ///< it asked for a client certificate (TLS 1.3)
};

/// The name of a TLS alert description as OpenSSL's error texts write it ("certificate
/// required" for 116, "unknown ca" for 48); "alert <number>" for one without a name here.
std::string tlsAlertName(int description);

/// `<what it means>: <failure>` when the failure concerns the identity: the server's certificate
/// not signed by an authority trusted for the request, or not for the name verified; a server
/// that requires a client certificate and got none; a server that refused the one sent. Any
/// other failure comes back unchanged. Never quotes any of the identity's material.
///
/// With TLS 1.3 a server judges the client certificate after the client's handshake has
/// completed, so its alert arrives with or after the first read, or the reset of a server that
/// closed at once ends the exchange before it is read, and libcurl's text then names whatever
/// failed first ("getpeername() failed ...", "Send failure: Broken pipe"). So `said` decides
/// where it knows, instead of libcurl's text: a missing certificate (the alert "certificate
/// required" read, or a server that asked for one, got none and lost the connection before
/// answering, ConnectionLost with no alert read) gets one text either way; another alert seen
/// is named ("the server sent the TLS alert \"unknown ca\"").
std::string explainTlsFailure(TlsFailureKind kind, std::string_view failure,
                              const TlsIdentity& identity, TlsServerSaid said = {});

}  // namespace engine
