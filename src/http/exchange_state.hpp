#pragma once
// What the request and the answer of one exchange on a server connection share: its deadlines,
// whether the connection closes after it, whether the answer has started, and its done() signal.
// Internal to the server. Thread safety: the connection's strand only (but Done, see StopSignal).
#include "engine/stop_signal.hpp"

#include <chrono>

namespace engine {

struct ExchangeState {
  using Clock = std::chrono::steady_clock;

  explicit ExchangeState(Clock::time_point readDeadline) : ReadDeadline(readDeadline) {}

  /// The head and the whole body must have arrived by then.
  Clock::time_point ReadDeadline;
  /// The whole answer must be out by then: a fixed deadline from the end of the request head.
  Clock::time_point WriteDeadline;
  /// The connection closes once this answer is out.
  bool CloseAfter = false;
  /// The head of the answer went out: the connection can no longer be handed over.
  bool HeadSent = false;
  /// Request::done() of this exchange.
  StopSignal Done;

  /// A read or write of this exchange failed, or the page went away: the connection closes after
  /// it and the handler is told.
  void fail() {
    CloseAfter = true;
    Done.fire();
  }
};

}  // namespace engine
