#pragma once
// What the routes are told of the engine's graceful shutdown. Made once by main, which fires them,
// and passed to the routes whose work outlives a request-answer exchange.
//
// Tunnels and pages joined to the change hub are no longer the HTTP server's, so its drain
// neither waits for them nor ends them: left alone, they would be dropped without a word when
// the process ends (a page sees its WebSocket fail with 1006). Told that the engine stops, they
// close with 1001 at once. Relays and streams have the grace to finish; one still under way when
// the grace has passed ends with its error answer instead of an empty reply.
#include "engine/stop_signal.hpp"

#include <string_view>

namespace engine {

struct ShutdownSignals {
  StopSignal Stopping;   ///< the shutdown has begun: tunnels and hub pages close now
  StopSignal GraceOver;  ///< the grace has passed: relays still under way end with an error
};

/// The reason given to exchanges that a shutdown ends.
inline constexpr std::string_view shutdownReason = "the engine is shutting down";

}  // namespace engine
