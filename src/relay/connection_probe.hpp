#pragma once
// Reads the facts of the connection attached to a libcurl easy handle (relay/connection_facts.hpp)
// while it is attached: the TLS session behind CURLINFO_TLS_SSL_PTR lives only as long as that.
#include "relay/certificate_facts.hpp"
#include "relay/connection_facts.hpp"

#include <memory>
#include <string_view>

namespace engine {

/// How the transfer treated the peer's certificate.
struct ProbeSettings {
  bool SkipVerify = false;  ///< verification was off: the chain is then checked against Trust
  TrustPaths Trust;
  std::string_view URL;  ///< the request's URL: its host is the name checked
};

/// The facts of `easy`'s connection (a CURL*): HTTP version, ALPN, TLS and its chain, addresses
/// and whether it was reused. Call on the pool's strand, from a callback of the transfer or while
/// it is in the pool, once the answer's status line has been read.
std::shared_ptr<const ConnectionFacts> probeConnection(void* easy, const ProbeSettings& settings);

}  // namespace engine
