#pragma once
// The outbound HTTP client of the relays: `Exchange` sends one request on a transport, follows
// redirects hop by hop under a policy (the engine's own loop, libcurl never follows), captures
// the connection timing, and hands over the final answer as a head followed by body pieces with
// back-pressure.
//
// Use from a relay (any executor, one coroutine at a time per exchange):
//   Exchange exchange(transport, plan.Request, plan.Options);
//   ExchangeHead head = co_await exchange.start();   // final head, hops and stamps, or head.Error
//   for (;;) { BodyPiece piece = co_await exchange.read(); ... if (piece.End) break; }
// Each read() tells the transport that the pieces before it have been dealt with, which resumes
// a transfer that paused because the consumer was slow. cancel() ends everything at once from
// any thread; the target sees its connection closed. The relays cancel it when the page goes
// away (relay/page_gone.hpp).
#include "relay/exchange_outcome.hpp"
#include "relay/outbound.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace engine {

class Transport;
class Transfer;

/// One piece of the final answer's body.
struct BodyPiece {
  std::string Data;
  bool End = false;   ///< no more pieces; Data is empty
  std::string Error;  ///< with End: the body read failed (reason only, no URL)
};

class Exchange {
 public:
  /// `request` as buildOutbound made it (a method, a URL read without ParseError).
  Exchange(Transport& transport, OutboundRequest request, ExchangeOptions options);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// The request sent first (its Body moves to the transfers at start()).
  [[nodiscard]] const OutboundRequest& request() const noexcept { return Request; }

  /// Sends the request and follows redirects by the policy; completes with the final answer's
  /// head or the client error. Call once.
  boost::asio::awaitable<ExchangeHead> start();

  /// The next body piece of the final answer (after a successful start()).
  boost::asio::awaitable<BodyPiece> read();

  /// Ends the exchange at once; a running or later start()/read() fails with `reason`. Any
  /// thread, idempotent.
  void cancel(std::string reason);

 private:
  /// Makes `transfer` the current one unless the exchange was cancelled (then returns false).
  bool adopt(const std::shared_ptr<Transfer>& transfer);

  Transport& Via;
  OutboundRequest Request;
  ExchangeOptions Options;
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  std::mutex Mutex;  // guards the two members below against cancel() from other threads
  std::shared_ptr<Transfer> Current;
  std::optional<std::string> CancelReason;
};

}  // namespace engine
