#include "relay/transport.hpp"

#include <cstdlib>

namespace engine {

namespace {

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

Transport::Transport(const std::vector<boost::asio::io_context::executor_type>& loops,
                     TransportSettings settings)
    : Settings(std::move(settings)), Pools(loops, Settings.Limits) {}

Transport::~Transport() {
  shutdown();
}

void Transport::shutdown() {
  Pools.shutdown();
}

std::string Transport::proxyFor(const ParsedURL& target) const {
  return proxyForTarget(Settings.Proxies, target.Scheme, target.Host, target.Port);
}

TransferOptions Transport::transferOptions(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::int64_t timeoutMs) const {
  TransferOptions options;
  options.SkipVerify = Settings.SkipVerify;
  options.CAFile = Settings.CAFile;
  options.CAPath = Settings.CAPath;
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

Transport& chooseTransport(bool skipVerify, Transport& shared, Transport& insecure) {
  return skipVerify ? insecure : shared;
}

}  // namespace engine
