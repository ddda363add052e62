#pragma once
// A WebSocket the engine closes because it stops: a close frame 1001 (Going Away), as RFC 6455
// asks of an endpoint that goes away, so that a page learns that the engine stopped rather than
// seeing its connection fail (1006).
#include "engine/stop_signal.hpp"
#include "ws/connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace engine::ws {

inline constexpr std::uint16_t closeGoingAway = 1001;
inline constexpr std::string_view goingAwayReason = "Engine shutting down";

/// How long the engine waits for the peer's answer to its close frame before it closes the
/// network connection.
inline constexpr auto goingAwayReplyWait = std::chrono::seconds(1);

/// When `stopping` fires, sends `connection` the close frame 1001, waits for the peer's answer
/// (the connection's reader sees it and ends) for goingAwayReplyWait at most, then closes the
/// network connection. For as long as the returned subscription lives; none when `stopping` is
/// null. The work runs on the connection's executor; the connection is held only weakly.
[[nodiscard]] StopSignal::Subscription closeOnShutdown(
    StopSignal* stopping, const std::shared_ptr<Connection>& connection);

}  // namespace engine::ws
