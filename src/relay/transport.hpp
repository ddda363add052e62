#pragma once
// The two process-wide outbound transports (`sharedTransport` verifies certificates,
// `insecureTransport` does not): each one connection pool per event loop (libcurl multi handles,
// each driven by its loop; a peer's connections all in one of them, see loop_pools.hpp) with the
// pool, time-out, HTTP/2, keep-alive, proxy and trust settings of the engine; and
// `chooseTransport`, which picks one for a relay.
//
// A relay with a page's own TLS identity (its "tls": authorities, client certificate, server
// name) runs on a transport of that identity, which the shared or insecure transport keeps for it
// (Transport::forIdentity): a connection made with one identity is never reused for a request
// with another identity or with none, whatever libcurl's own reuse checks would decide. Such a
// transport has one pool, on a loop picked by the identity, so identities spread over the loops.
#include "relay/curl_multi.hpp"
#include "relay/loop_pools.hpp"
#include "relay/proxy_env.hpp"
#include "relay/redirects.hpp"
#include "relay/transfer.hpp"
#include "tls/material.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace engine {

class IdentityPools;

/// Everything that differs between transports, or that tests shorten.
struct TransportSettings {
  bool SkipVerify = false;                           ///< accept any certificate
  PoolLimits Limits;                                 ///< 128 connections per host, 256 idle in all
  std::chrono::milliseconds ConnectTimeout{10000};   ///< TCP connect and TLS handshake, each
  std::chrono::milliseconds HeadTimeout{30000};      ///< answer head after the request was sent
  std::chrono::milliseconds Expect100Timeout{1000};  ///< wait for "100 Continue"
  std::chrono::seconds KeepAlive{30};                ///< TCP keep-alive period
  std::chrono::seconds MaxIdleAge{90};               ///< idle connections closed after
  ProxyEnvironment Proxies;                          ///< HTTP_PROXY, HTTPS_PROXY, NO_PROXY
  std::string CAFile;  ///< SSL_CERT_FILE: replaces the system's roots file when set
  std::string CAPath;  ///< SSL_CERT_DIR: replaces the system's roots folder when set
  /// A page's TLS identity that every transfer on the transport presents and trusts; null for the
  /// engine's own trust and no client certificate.
  std::shared_ptr<const OutboundIdentity> Identity;
};

/// The engine's settings, with the proxy and trust variables read from the environment now.
TransportSettings transportSettingsFromEnvironment(bool skipVerify);

/// One connection pool per event loop. Safe for concurrent use by any number of relays.
class Transport {
 public:
  /// A transport with one pool, on `executor`.
  Transport(boost::asio::io_context::executor_type executor, TransportSettings settings);
  /// A transport with one pool on each of the event loops `loops` (at least one).
  Transport(const std::vector<boost::asio::io_context::executor_type>& loops,
            TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const TransportSettings& settings() const noexcept { return Settings; }

  /// The transport of a page's TLS identity, with this transport's settings (verification on or
  /// off, proxies, limits) and `identity`: made on first use and kept for later relays with the
  /// same identity (the same PoolKey), among at most identityPoolLimit idle ones (the least
  /// recently used idle one is closed). Its one pool is on the loop that the identity's key picks.
  /// Hold it for as long as the exchange on it runs. Any thread.
  std::shared_ptr<Transport> forIdentity(TlsIdentity identity);

  /// Whether the connection pools have been made.
  bool hasPool() const noexcept { return Pools.made(); }

  /// The first loop's connection pool (the only one with one loop), made (and libcurl set up,
  /// once per process) on first use: libcurl's set-up takes a few milliseconds that start-up need
  /// not wait for. Any thread.
  const std::shared_ptr<CurlMulti>& pool() const { return Pools.at(0); }

  /// The pool for a transfer to `target` through `proxy` (empty: direct), made on first use: the
  /// one pool that holds every connection to that peer. Any thread.
  const std::shared_ptr<CurlMulti>& poolFor(const ParsedURL& target, std::string_view proxy) const {
    return Pools.forPeer(poolPeer(target.Scheme, target.Host, target.Port, proxy));
  }

  /// The proxy URL for a target, empty for a direct connection.
  std::string proxyFor(const ParsedURL& target) const;

  /// Options of a transfer on this transport, with the exchange's deadline.
  TransferOptions transferOptions(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  std::int64_t timeoutMs) const;

  /// Outbound sockets open right now (pooled idle connections included). Any thread.
  std::size_t openConnections() const { return Pools.openSockets(); }

  /// Ends every transfer and closes every connection, those of the identities' transports too.
  /// Call when no relay runs any more and the event loops have stopped (or, with one pool, from
  /// the pool's strand), before the io_contexts are destroyed. The destructor calls it too.
  void shutdown();

 private:
  TransportSettings Settings;
  std::vector<boost::asio::io_context::executor_type> Loops;
  LoopPools Pools;
  std::unique_ptr<IdentityPools> Identities;
};

/// Idle transports of page identities that each shared or insecure transport keeps (per event
/// loop). Sixteen cover the few identities a user works with; a page that cycles through more
/// pays a new pool and new connections for each.
inline constexpr std::size_t identityPoolLimit = 16;

/// A transport with the engine's settings on the event loop `executor` (the io_context run by
/// the engine's threads): certificate verification on unless `skipVerify`. Start-up calls it twice:
/// `sharedTransport = newSharedTransport(ex, false)`, `insecureTransport = newSharedTransport(ex,
/// true)`.
std::shared_ptr<Transport> newSharedTransport(boost::asio::io_context::executor_type executor,
                                              bool skipVerify);

/// The same with one pool on each of the engine's event loops `loops`.
std::shared_ptr<Transport> newSharedTransport(
    const std::vector<boost::asio::io_context::executor_type>& loops, bool skipVerify);

/// The transport of a relay: `insecure` when it skips certificate checks
/// (OutboundPlan::SkipVerify), else `shared`; with a page's TLS identity (OutboundPlan::Identity),
/// that transport's transport for the identity.
std::shared_ptr<Transport> chooseTransport(bool skipVerify, std::optional<TlsIdentity> identity,
                                           const std::shared_ptr<Transport>& shared,
                                           const std::shared_ptr<Transport>& insecure);

}  // namespace engine
