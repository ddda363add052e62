/*
 * Takes a page's request from the connection to an outbound plan. readInboundRequest feeds
 * decodeInboundRequest, and planOutbound takes the decoded result; the last two either work on the
 * calling thread or move their input into a pool job and await it.
 */
#include "relay/request_decode.hpp"

#include "engine/worker_pool.hpp"

#include <utility>

namespace engine {

boost::asio::awaitable<json::DecodeResult<ProxyRequest>> decodeInboundRequest(
    std::string body, bool truncatedAtLimit) {
  if (body.size() < offloadBodyBytes) {
    co_return decodeProxyRequest(body, truncatedAtLimit);
  }
  auto decode = [body = std::move(body), truncatedAtLimit]() mutable {
    auto result = decodeProxyRequest(body, truncatedAtLimit);
    // Swapping frees the buffer on the worker, where clear() could keep its capacity. The result
    // must therefore not point into `body`.
    std::string().swap(body);
    return result;
  };
  co_return co_await sharedWorkerPool().run(std::move(decode));
}

boost::asio::awaitable<json::DecodeResult<ProxyRequest>> readInboundRequest(Request& r,
                                                                            std::int64_t limit) {
  BodyRead inbound = co_await r.readBody(limit);
  // A body over the limit is no failure here: its cut text is decoded with the flag set.
  if (inbound.Error && !inbound.TooLarge) {
    json::DecodeResult<ProxyRequest> failed;
    failed.Error = inbound.Error.message();
    co_return failed;
  }
  co_return co_await decodeInboundRequest(std::move(inbound.Data), inbound.TooLarge);
}

boost::asio::awaitable<BuiltOutbound> planOutbound(ProxyRequest request, RelayKind kind,
                                                   std::chrono::nanoseconds defaultTimeout) {
  if (!needsKeyWork(request)) {
    co_return buildOutbound(std::move(request), kind, defaultTimeout);
  }
  // The job owns the request and moves it on, so it can run only once.
  auto build = [request = std::move(request), kind, defaultTimeout]() mutable {
    return buildOutbound(std::move(request), kind, defaultTimeout);
  };
  co_return co_await sharedWorkerPool().run(std::move(build));
}

}  // namespace engine
