#pragma once
// The outbound transports of an event loop (`sharedTransport` verifies certificates,
// `insecureTransport` does not): each one connection pool (a libcurl multi handle driven by that
// loop alone) with the pool, time-out, HTTP/2, keep-alive, proxy and trust settings of the engine;
// and `chooseTransport`, which picks one for a relay. Every event loop has its own pair, so a
// relay's transfer runs on the thread that serves its page.
//
// Pool limits are split between the loops, not shared: libcurl cannot count connections across
// multi handles, so each loop's pools get an equal share of the engine's limits (loopShare) and
// all loops together stay within them. Pages' connections, and with them their relays, are spread
// evenly over the loops; a loop whose pool has reached its share for a host makes its next
// transfer there wait for one of its own connections, even while another loop's pool has room.
#include "relay/curl_multi.hpp"
#include "relay/proxy_env.hpp"
#include "relay/redirects.hpp"
#include "relay/transfer.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace engine {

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
};

/// One loop's share of `whole` when `loops` event loops split it: each limit divided by the loop
/// count, rounded down, at least 1. So up to 128 loops together stay within the whole.
PoolLimits loopShare(const PoolLimits& whole, std::size_t loops);

/// The engine's settings, with the proxy and trust variables read from the environment now.
TransportSettings transportSettingsFromEnvironment(bool skipVerify);

/// One connection pool. Safe for concurrent use by any number of relays.
class Transport {
 public:
  Transport(boost::asio::io_context::executor_type executor, TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const TransportSettings& settings() const noexcept { return Settings; }

  /// The connection pool, made (and libcurl set up, once per process) on first use: libcurl's
  /// set-up takes a few milliseconds that start-up need not wait for. Any thread.
  const std::shared_ptr<CurlMulti>& pool() const;

  /// The proxy URL for a target, empty for a direct connection.
  std::string proxyFor(const ParsedURL& target) const;

  /// Options of a transfer on this transport, with the exchange's deadline.
  TransferOptions transferOptions(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  std::int64_t timeoutMs) const;

  /// Outbound sockets open right now (pooled idle connections included). Any thread.
  std::size_t openConnections() const { return pool()->openSockets(); }

  /// Ends every transfer and closes every connection. Call when no relay runs any more and the
  /// event loop has stopped (or from the pool's strand), before the io_context is destroyed. The
  /// destructor calls it too.
  void shutdown();

 private:
  boost::asio::io_context::executor_type Executor;
  TransportSettings Settings;
  mutable std::once_flag PoolOnce;
  mutable std::atomic<bool> PoolMade{false};
  mutable std::shared_ptr<CurlMulti> Pool;
};

/// A transport with the engine's settings on the event loop `executor` (an io_context run by one
/// of the engine's threads), with that loop's share of the pool limits when `loops` loops run:
/// certificate verification on unless `skipVerify`. Start-up calls it twice per loop:
/// `sharedTransport = newSharedTransport(ex, false, loops)`, `insecureTransport =
/// newSharedTransport(ex, true, loops)`.
std::shared_ptr<Transport> newSharedTransport(boost::asio::io_context::executor_type executor,
                                              bool skipVerify, std::size_t loops = 1);

/// `insecure` when the relay skips certificate checks (OutboundPlan::SkipVerify), else `shared`.
Transport& chooseTransport(bool skipVerify, Transport& shared, Transport& insecure);

}  // namespace engine
