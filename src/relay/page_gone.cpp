#include "relay/page_gone.hpp"

#include "relay/relay_client.hpp"

namespace engine {

StopSignal::Subscription cancelWhenPageGoes(StopSignal& pageDone, Exchange& exchange) {
  return pageDone.onFire([&exchange] { exchange.cancel(std::string(pageGoneText)); });
}

ClientError pageGoneError(const OutboundRequest& sent) {
  return clientError(sent.Method, sent.URL, std::string(pageGoneText));
}

}  // namespace engine
