/*
 * Ties a steady_timer to the caller's action through a small heap state that the guard and the
 * pending wait both hold, so the wait's handler can still run once the guard is gone.
 */
#include "engine/deadline_guard.hpp"

#include <utility>

namespace engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

DeadlineGuard::DeadlineGuard(const asio::any_io_executor& executor, Clock::time_point deadline,
                             std::function<void()> onExpiry)
    : Timer(executor, deadline) {
  arm(std::move(onExpiry));
}

DeadlineGuard::DeadlineGuard(const asio::any_io_executor& executor, Clock::duration timeout,
                             std::function<void()> onExpiry)
    : Timer(executor, timeout) {
  arm(std::move(onExpiry));
}

DeadlineGuard::~DeadlineGuard() {
  dismiss();
}

void DeadlineGuard::arm(std::function<void()> onExpiry) {
  Timer.async_wait([state = Shared, action = std::move(onExpiry)](boost::system::error_code ec) {
    // A handler already queued with a success code can't be recalled by cancelling, so the flag
    // decides then.
    if (ec || state->Dismissed) {
      return;
    }
    state->Expired = true;
    action();
  });
}

void DeadlineGuard::dismiss() {
  if (Shared->Dismissed) {
    return;
  }
  Shared->Dismissed = true;
  Timer.cancel();
}

}  // namespace engine
