#include "relay/loop_pools.hpp"

#include "base/assert.hpp"

#include <functional>

#include <curl/curl.h>

namespace engine {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

std::string poolPeer(std::string_view scheme, std::string_view host, std::string_view port,
                     std::string_view proxy) {
  if (!proxy.empty()) {
    return std::string(proxy);
  }
  std::string peer;
  peer.append(scheme).append("://").append(host).push_back(':');
  if (!port.empty()) {
    peer.append(port);
  } else {
    peer.append(scheme == "https" ? "443" : "80");
  }
  return peer;
}

std::size_t poolIndex(std::string_view peer, std::size_t pools) {
  return pools <= 1 ? 0 : std::hash<std::string_view>{}(peer) % pools;
}

LoopPools::LoopPools(const std::vector<boost::asio::io_context::executor_type>& loops,
                     PoolLimits limits)
    : Limits(limits), Loops(loops) {
  ENGINE_ASSERT(!loops.empty(), "a transport has a pool on at least one event loop");
}

const std::shared_ptr<CurlMulti>& LoopPools::at(std::size_t index) const {
  std::call_once(Once, [this] {
    initCurlOnce();
    // Made here, on whichever thread asks first; each is used on its own loop's strand only.
    for (const auto& executor : Loops) {
      Pools.push_back(CurlMulti::create(executor, Limits));
    }
    Made = true;
  });
  return Pools.at(index);
}

std::size_t LoopPools::openSockets() const {
  std::size_t open = 0;
  if (Made) {
    for (const auto& pool : Pools) {
      open += pool->openSockets();
    }
  }
  return open;
}

void LoopPools::shutdown() {
  // Pools that were never made have nothing to end; making them now would only set up libcurl.
  if (Made) {
    for (const auto& pool : Pools) {
      pool->shutdown();
    }
  }
}

}  // namespace engine
