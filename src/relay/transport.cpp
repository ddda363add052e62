#include "relay/transport.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace engine {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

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
    : Executor(std::move(executor)), Settings(std::move(settings)) {}

Transport::~Transport() {
  shutdown();
}

const std::shared_ptr<CurlMulti>& Transport::pool() const {
  std::call_once(PoolOnce, [this] {
    initCurlOnce();
    Pool = CurlMulti::create(Executor, Settings.Limits);
    PoolMade = true;
  });
  return Pool;
}

void Transport::shutdown() {
  // A pool that was never made has nothing to end; making it now would only set up libcurl.
  if (PoolMade) {
    Pool->shutdown();
  }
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

PoolLimits loopShare(const PoolLimits& whole, std::size_t loops) {
  const auto share = [loops = static_cast<long>(std::max<std::size_t>(loops, 1))](long limit) {
    return std::max(1L, limit / loops);
  };
  return {share(whole.MaxHostConnections), share(whole.MaxConnections)};
}

std::shared_ptr<Transport> newSharedTransport(boost::asio::io_context::executor_type executor,
                                              bool skipVerify, std::size_t loops) {
  TransportSettings settings = transportSettingsFromEnvironment(skipVerify);
  settings.Limits = loopShare(settings.Limits, loops);
  return std::make_shared<Transport>(std::move(executor), std::move(settings));
}

Transport& chooseTransport(bool skipVerify, Transport& shared, Transport& insecure) {
  return skipVerify ? insecure : shared;
}

}  // namespace engine
