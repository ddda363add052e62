#pragma once
// The /ws route: accepts the page's WebSocket, dials the target named by the query parameter
// "target" and relays every data message in both directions, unchanged and with its type, until
// either side ends. A failed dial is reported to the page as a JSON error notice followed by a
// close 1011. The route is registered without the CORS layer; its handshake applies the origin
// policy itself.
#include "engine/config.hpp"
#include "http/exchange.hpp"
#include "http/refusal_log.hpp"
#include "ws/connection.hpp"
#include "ws/tls_profiles.hpp"

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace engine::ws {

/// Handler of /ws. Reads only `config.AllowedOrigins`. A message longer than `messageLimit` (in
/// either direction) is not relayed: its sender gets a close 1009 and the other side is dropped
/// without a close frame, as at every end of the tunnel. Returns when the tunnel has ended. Once
/// the connection is taken over, the server's time-outs and shutdown no longer apply to it: the
/// caller must not cancel this coroutine from then on. Runs on the request's strand; the target
/// connection and the page-to-target pump share that strand. A "tlsProfile" query parameter names
/// a profile of `profiles` (none when null) for a wss:// target; an unknown one is refused with
/// 400 before the handshake, and the tunnel keeps the profile's TLS context while it runs.
/// `stopping`, when given, is the engine's shutdown: an open tunnel then sends both sides a close
/// frame 1001 and ends when they answer, a second at most. A handshake refused for its origin is
/// recorded in `refusals` when given.
boost::asio::awaitable<void> handleWebSocket(ResponseWriter& w, Request& r, Config config,
                                             std::size_t messageLimit = maxMessageBytes,
                                             const TlsProfiles* profiles = nullptr,
                                             StopSignal* stopping = nullptr,
                                             RefusalLog* refusals = nullptr);

}  // namespace engine::ws
