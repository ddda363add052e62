#pragma once
// decodeInboundRequest: decodeProxyRequest for the /proxy and /sse handlers, kept off the event
// loop for large bodies; readInboundRequest: the body read and decoded, the first step of both;
// planOutbound: buildOutbound, kept off the event loop when a client key is to be read, the next.
#include "http/exchange.hpp"
#include "relay/outbound.hpp"
#include "relay/proxy_request.hpp"

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace engine {

/// Bodies from this size on are decoded on the worker pool; smaller ones on the calling thread.
/// Measured on the 2-core development machine: decoding runs at about 50-80 MB/s for bodies made
/// of many small values (a 14 KB body of 200 small objects took 270-700 us, the old tree decoder
/// 380 us), so 16 KiB holds the loop for a few hundred microseconds at most, while a hop to a
/// worker thread and back costs two thread wake-ups, some tens of microseconds. Most request
/// bodies are far smaller and stay on the loop; anything larger would stall every tunnel's
/// round trip for longer than the round trip itself takes.
inline constexpr std::size_t offloadBodyBytes = 16 * 1024;

/// decodeProxyRequest(body, truncatedAtLimit), on sharedWorkerPool() when the body holds
/// offloadBodyBytes or more. `body` is released where it was decoded, so that returning the
/// memory of a large one does not hold the event loop either.
boost::asio::awaitable<json::DecodeResult<ProxyRequest>> decodeInboundRequest(
    std::string body, bool truncatedAtLimit);

/// The page's request: `r`'s body read through `limit` and decoded by decodeInboundRequest (a
/// longer body as cut at the limit). When the read fails for another reason than the limit, the
/// fault is that error's message.
boost::asio::awaitable<json::DecodeResult<ProxyRequest>> readInboundRequest(Request& r,
                                                                            std::int64_t limit);

/// buildOutbound(request, kind, defaultTimeout), on sharedWorkerPool() when needsKeyWork(request)
/// (a key or bundle to decrypt and check), else on the calling thread.
boost::asio::awaitable<BuiltOutbound> planOutbound(ProxyRequest request, RelayKind kind,
                                                   std::chrono::nanoseconds defaultTimeout);

}  // namespace engine
