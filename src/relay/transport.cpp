/*
 * Builds transports from environment settings, picks one for each exchange and turns its settings
 * into the options a transfer runs with. A transport spreads its connections over the loops it was
 * given; an exchange with a TLS identity goes through a further transport, obtained by key and
 * confined to one loop. Shutting down a transport also shuts down its identity pools.
 */
#include "relay/transport.hpp"

#include "relay/identity_pools.hpp"

#include <cstdlib>

namespace engine {

namespace {

// An unset variable and an empty one both give an empty string, which TransferOptions reads as the
// system's roots.
std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

TransportSettings transportSettingsFromEnvironment(bool skipVerify) {
  TransportSettings settings;
  settings.SkipVerify = skipVerify;
  settings.Proxies = readProxyEnvironment();
  settings.CAFile = envText("SSL_CERT_FILE");
  settings.CAPath = envText("SSL_CERT_DIR");
  return settings;
}

Transport::Transport(boost::asio::io_context::executor_type executor, TransportSettings settings)
    : Transport(std::vector{std::move(executor)}, std::move(settings)) {}

// Pools takes its limits from the member Settings, since the parameter of similar name has already
// been moved from.
Transport::Transport(const std::vector<boost::asio::io_context::executor_type>& loops,
                     TransportSettings settings)
    : Settings(std::move(settings)),
      Loops(loops),
      Pools(loops, Settings.Limits),
      Identities(std::make_unique<IdentityPools>(identityPoolLimit)) {}

Transport::~Transport() {
  shutdown();
}

std::shared_ptr<Transport> Transport::forIdentity(TlsIdentity identity) {
  // Copied first because the callback moves `identity` away and still needs the key afterwards to
  // pick the loop.
  std::string key = identity.PoolKey;
  return Identities->acquire(key, [&] {
    // The copy carries SkipVerify, proxies, roots and timeouts over, so the identity's transport
    // differs only in Identity and its loop.
    TransportSettings settings = Settings;
    settings.Identity = std::make_shared<const OutboundIdentity>(std::move(identity));
    // One pool on the loop the key picks: an identity's connections are all in it, and the
    // identities spread over the loops as the targets do.
    return std::make_shared<Transport>(Loops.at(poolIndex(key, Loops.size())), std::move(settings));
  });
}

// The destructor calls this too, so it runs a second time after an explicit shutdown.
void Transport::shutdown() {
  Identities->shutdown();
  Pools.shutdown();
}

std::string Transport::proxyFor(const ParsedURL& target) const {
  return proxyForTarget(Settings.Proxies, target.Scheme, target.Host, target.Port);
}

// ReceiveBufferBytes and ConnectionFacts keep their defaults here; without a deadline the exchange
// has no whole-exchange limit.
TransferOptions Transport::transferOptions(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::int64_t timeoutMs) const {
  TransferOptions options;
  options.SkipVerify = Settings.SkipVerify;
  options.CAFile = Settings.CAFile;
  options.CAPath = Settings.CAPath;
  options.Identity = Settings.Identity;
  options.ConnectTimeout = Settings.ConnectTimeout;
  options.HeadTimeout = Settings.HeadTimeout;
  options.Expect100Timeout = Settings.Expect100Timeout;
  options.KeepAlive = Settings.KeepAlive;
  options.MaxIdleAge = Settings.MaxIdleAge;
  options.Deadline = deadline;
  options.TimeoutMs = timeoutMs;
  return options;
}

std::shared_ptr<Transport> newSharedTransport(boost::asio::io_context::executor_type executor,
                                              bool skipVerify) {
  return newSharedTransport(std::vector{std::move(executor)}, skipVerify);
}

std::shared_ptr<Transport> newSharedTransport(
    const std::vector<boost::asio::io_context::executor_type>& loops, bool skipVerify) {
  return std::make_shared<Transport>(loops, transportSettingsFromEnvironment(skipVerify));
}

std::shared_ptr<Transport> chooseTransport(bool skipVerify, std::optional<TlsIdentity> identity,
                                           const std::shared_ptr<Transport>& shared,
                                           const std::shared_ptr<Transport>& insecure) {
  // Chosen before the identity is looked at, so an identity's transport inherits the verification
  // setting of the one it comes from.
  const std::shared_ptr<Transport>& chosen = skipVerify ? insecure : shared;
  if (identity) {
    return chosen->forIdentity(std::move(*identity));
  }
  return chosen;
}

}  // namespace engine
