#pragma once
// The page going away during a relay, told the same way by both relays: the exchange is
// cancelled at once from the page's done() signal (a callback, no waiting task), and a failure
// from then on is reported as the page's leaving.
#include "engine/stop_signal.hpp"
#include "relay/exchange_outcome.hpp"
#include "relay/outbound.hpp"

#include <string_view>

namespace engine {

class Exchange;

/// Reason given when the page goes away during the exchange or the body read.
inline constexpr std::string_view pageGoneText = "request canceled: the page closed its connection";

/// Cancels `exchange` with pageGoneText when `pageDone` fires (at once when it has fired already),
/// for as long as the returned subscription lives: declare it after the exchange, so that it ends
/// first. Thread safety: the cancel runs on whichever thread fires the signal.
[[nodiscard]] StopSignal::Subscription cancelWhenPageGoes(StopSignal& pageDone, Exchange& exchange);

/// Cancels `exchange` with shutdownReason when `shutdown` fires, for as long as the returned
/// subscription lives (declare it after the exchange). No subscription when `shutdown` is null.
[[nodiscard]] StopSignal::Subscription cancelOnShutdown(StopSignal* shutdown, Exchange& exchange);

/// The client error once the page has gone, whatever the exchange reported: the first request,
/// quoted as sent, and pageGoneText.
ClientError pageGoneError(const OutboundRequest& sent);

}  // namespace engine
