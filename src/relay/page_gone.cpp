/*
 * Ties an exchange's cancellation to stop signals through callbacks that hold the exchange by
 * reference, so they must not outlive it.
 */
#include "relay/page_gone.hpp"

#include "engine/shutdown_signals.hpp"
#include "relay/relay_client.hpp"

namespace engine {

StopSignal::Subscription cancelWhenPageGoes(StopSignal& pageDone, Exchange& exchange) {
  return pageDone.onFire([&exchange] { exchange.cancel(std::string(pageGoneText)); });
}

StopSignal::Subscription cancelOnShutdown(StopSignal* shutdown, Exchange& exchange) {
  // The empty subscription lets a caller hold the result the same way with or without a signal.
  if (shutdown == nullptr) {
    return {};
  }
  return shutdown->onFire([&exchange] { exchange.cancel(std::string(shutdownReason)); });
}

ClientError pageGoneError(const OutboundRequest& sent) {
  return clientError(sent.Method, sent.URL, std::string(pageGoneText));
}

}  // namespace engine
