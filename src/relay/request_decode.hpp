#pragma once
// decodeInboundRequest: decodeProxyRequest for the /proxy and /sse handlers, kept off the event
// loop for large bodies.
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/proxy_request.hpp"

namespace engine {

/// Bodies from this size on are decoded on the worker pool; smaller ones on the calling thread.
/// Decoding runs at roughly 100-300 MB/s here, so 64 KiB takes a few hundred microseconds at
/// most: about what a hop to a worker thread and back costs (two thread wake-ups, some tens of
/// microseconds each on a loaded machine) plus a small margin. Below it the hop would cost more
/// than it saves; above it the loop would stall for longer than a tunnel's round trip.
inline constexpr std::size_t offloadBodyBytes = 64 * 1024;

/// decodeProxyRequest(body, truncatedAtLimit), on sharedWorkerPool() when the body holds
/// offloadBodyBytes or more. `body` is released where it was decoded, so that returning the
/// memory of a large one does not hold the event loop either.
boost::asio::awaitable<json::DecodeResult<ProxyRequest>> decodeInboundRequest(std::string body,
                                                                              bool truncatedAtLimit);

}  // namespace engine
