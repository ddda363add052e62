#pragma once
// The TLS client contexts of the WebSocket dialer: the engine's default one (system roots) and
// one per TLS profile (its authorities, its client certificate). Built once and shared by every
// dial that uses them; a tunnel keeps its context alive for as long as it runs.
#include "tls/material.hpp"

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace engine::ws {

/// A built context, or why it could not be built.
struct ClientTlsContext {
  std::shared_ptr<boost::asio::ssl::context> Context;  ///< null when Error is set
  std::string Error;                                   ///< "tls: ..."; never holds key material
  std::size_t AuthorityCount = 0;  ///< certificates added from the identity's authorities
};

/// A client context that verifies the peer, speaks TLS 1.2 or later and releases idle record
/// buffers. Trusts the system roots (or SSL_CERT_FILE / SSL_CERT_DIR when set: OpenSSL's default
/// verify paths read them) unless the identity trusts its own authorities only; adds the
/// identity's authorities; presents its client certificate and key when it has one.
/// `identity` null: the default context, trusting the system roots alone.
/// Thread safety: safe from any thread; the result may be shared across threads.
ClientTlsContext newClientTlsContext(const TlsIdentity* identity);

/// The default context, built on first use and shared by every dial without a profile.
/// Thread safety: safe from any thread.
ClientTlsContext defaultClientTlsContext();

}  // namespace engine::ws
