#include "relay/request_decode.hpp"

#include <utility>

#include "engine/worker_pool.hpp"

namespace engine {

boost::asio::awaitable<json::DecodeResult<ProxyRequest>> decodeInboundRequest(
    std::string body, bool truncatedAtLimit) {
  if (body.size() < offloadBodyBytes) {
    co_return decodeProxyRequest(body, truncatedAtLimit);
  }
  auto decode = [body = std::move(body), truncatedAtLimit]() mutable {
    auto result = decodeProxyRequest(body, truncatedAtLimit);
    std::string().swap(body);
    return result;
  };
  co_return co_await sharedWorkerPool().run(std::move(decode));
}

}  // namespace engine
