#pragma once
// Noting what a server's TLS messages on a connection said about the client certificate, through
// OpenSSL's message callback: a fatal alert, and a TLS 1.3 request for a certificate. libcurl
// reports the first error it meets; with TLS 1.3 that may be the reset of a server that closed
// right after its alert, before the alert was read (libcurl reads what is left only when it
// closes the connection, which may come later). The notes let the failure be told by what the
// server said rather than by that timing (relay/tls_failure.hpp).
#include <memory>

namespace engine {

/// The last fatal alert a server sent on the connections of one transfer. Written and read on
/// the transfer's strand only (inside libcurl's calls, and when the transfer ends).
struct TlsAlertNote {
  int Alert = -1;  ///< the alert's description code (RFC 8446, 6); -1 when none came
  /// A TLS 1.3 server asked for a client certificate in its handshake. It judges the answer only
  /// after the client's handshake has completed.
  bool CertificateRequested = false;
};

/// Makes every connection made with `sslContext` (an SSL_CTX*, as libcurl's context hook gets
/// it) note the fatal alerts it receives into `note`. The context keeps `note` alive for as long
/// as it lives, so a connection that outlives its transfer in the pool writes to a note no one
/// reads any more, never to freed memory. False when OpenSSL cannot take it (out of memory).
bool noteServerAlerts(void* sslContext, std::shared_ptr<TlsAlertNote> note) noexcept;

}  // namespace engine
