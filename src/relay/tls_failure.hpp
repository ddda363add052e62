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
};

/// `<what it means>: <failure>` when the failure concerns the identity: the server's certificate
/// not signed by an authority trusted for the request, or not for the name verified; a server
/// that requires a client certificate and got none; a server that refused the one sent. Any
/// other failure comes back unchanged. Never quotes any of the identity's material.
std::string explainTlsFailure(TlsFailureKind kind, std::string_view failure,
                              const TlsIdentity& identity);

}  // namespace engine
