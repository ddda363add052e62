#pragma once
// A deadline over work in progress: when the deadline passes before the guard ends, an action
// runs that makes the work fail soon (it closes the socket or connection the work waits on).
// This is the one shape of "close it if this is not done by then":
//
//   DeadlineGuard guard(executor, deadline, [weak] { if (auto c = weak.lock()) c->close(); });
//   co_await work();  // ends early, failed, when the action ran
//   guard.dismiss();  // or let the guard go out of scope
//
// The action runs at most once, never after the guard was dismissed or destroyed (even when the
// deadline passed a moment earlier and its wake-up is still on its way), and keeps what it
// captured alive until the timer's wake-up has run.
//
// Threading: the action runs on `executor`; make, dismiss and destroy the guard there too (a
// strand or the task's own executor).
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

class DeadlineGuard {
 public:
  DeadlineGuard(const boost::asio::any_io_executor& executor,
                std::chrono::steady_clock::time_point deadline, std::function<void()> onExpiry);
  /// The deadline `timeout` from now.
  DeadlineGuard(const boost::asio::any_io_executor& executor,
                std::chrono::steady_clock::duration timeout, std::function<void()> onExpiry);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

  /// Ends the guard: from now on the action never runs. A second call has no effect.
  void dismiss();

  /// True once the deadline passed and the action ran.
  bool expired() const { return Shared->Expired; }

 private:
  struct State {
    bool Expired = false;
    bool Dismissed = false;
  };

  void arm(std::function<void()> onExpiry);

  boost::asio::steady_timer Timer;
  std::shared_ptr<State> Shared = std::make_shared<State>();
};

}  // namespace engine
