#pragma once
// The outbound HTTP client of the relays: `Exchange` sends one request on a transport, follows
// redirects hop by hop under a policy (the engine's own loop, libcurl never follows), captures
// the connection timing, and hands over the final answer as a head followed by body pieces with
// back-pressure. `newRelayClient` makes the per-relay client of the HTTP relay (transport,
// whole-exchange time-out, redirect policy, hop list).
//
// Use from a relay (any executor, one coroutine at a time per exchange):
//   Exchange exchange(transport, request, options);
//   ExchangeHead head = co_await exchange.start();   // final head, or head.Error
//   for (;;) { BodyPiece piece = co_await exchange.read(); ... if (piece.End) break; }
// Each read() tells the transport that the pieces before it have been dealt with, which resumes
// a transfer that paused because the consumer was slow. cancel() ends everything at once from
// any thread; the target sees its connection closed. Race start()/read() with the page's
// Request::done() through `||` and call cancel() when the page wins.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "relay/envelope.hpp"
#include "relay/proxy_request.hpp"
#include "relay/redirects.hpp"
#include "relay/timing.hpp"

namespace engine {

class Transport;
class Transfer;

/// The request as the relay built it.
struct OutboundRequest {
  std::string Method;  ///< sent exactly as written (the relay puts "GET" for an empty one)
  std::string URL;     ///< as the page gave it (API key included); quoted as is in error texts
  HeaderList Headers;  ///< canonical names
  std::optional<std::string> Body;
};

/// How one exchange behaves.
struct ExchangeOptions {
  RedirectPolicy Policy = RedirectPolicy::Follow;
  std::vector<RedirectHop>* Hops = nullptr;  ///< filled under FollowAndRecord; owned by the relay
  TimingStamps* Stamps = nullptr;            ///< connection-phase stamps; owned by the relay
  /// Whole-exchange time-out from start() to the end of the body; none when absent.
  std::optional<std::chrono::milliseconds> Timeout;
  /// Largest body piece read from the target at once; 0 for the transport's default (see
  /// TransferOptions::ReceiveBufferBytes).
  long ReceiveBufferBytes = 0;
};

/// The final answer's head, or why there is none.
struct ExchangeHead {
  std::string Error;  ///< set when the exchange failed: `<Op> "<url>": <reason>`
  int Status = 0;
  HeaderList Headers;  ///< canonical names, in the order received
  std::string URL;     ///< the URL that gave the final answer
};

/// One piece of the final answer's body.
struct BodyPiece {
  std::string Data;
  bool End = false;   ///< no more pieces; Data is empty
  std::string Error;  ///< with End: the body read failed (reason only, no URL)
};

class Exchange {
 public:
  Exchange(Transport& transport, OutboundRequest request, ExchangeOptions options);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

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

/// Receive buffer of the HTTP relay's transfers. It reads whole answers, so the target is read in
/// large pieces and the body reaches the relay gathered into 64 KiB pieces (160 hand-overs
/// between the pool and the relay per 10 MiB instead of 640); the buffer lives only as long as
/// the transfer.
inline constexpr long wholeBodyReceiveBufferBytes = 256 * 1024;

/// The per-relay client of the HTTP relay.
struct RelayClient {
  Transport* Via = nullptr;
  std::chrono::milliseconds Timeout{30000};
  RedirectPolicy Policy = RedirectPolicy::FollowAndRecord;
  std::vector<RedirectHop>* Hops = nullptr;

  /// An exchange of `request` with this client's transport, time-out, policy and hop list.
  std::unique_ptr<Exchange> exchange(OutboundRequest request, TimingStamps* stamps) const;
};

/// The client for `settings`: transport by chooseTransport; time-out `TimeoutMs` when settings are
/// present and it is above 0, else `defaultTimeout`; FollowAndRecord when settings are absent or
/// FollowRedirects is true, else StopAtFirst; hops recorded into `hops`.
RelayClient newRelayClient(const std::optional<RequestSettings>& settings,
                           std::chrono::nanoseconds defaultTimeout, std::vector<RedirectHop>& hops,
                           Transport& shared, Transport& insecure);

}  // namespace engine
