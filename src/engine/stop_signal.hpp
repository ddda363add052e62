#pragma once
// One-shot stop signal: fired at most once in effect, stays fired, carries no value. A task can
// wait for it (alone or raced with other work through `||`); any thread may fire it.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Fires the signal and wakes every waiter. Later calls do nothing. Returns true for the call
  /// that fired it. Thread safety: any thread.
  bool fire();

  /// True once fired. Thread safety: any thread.
  bool fired() const;

  /// Completes when the signal fires, at once when it has fired already. Cancellable: when it is
  /// raced with `||` and loses, it leaves no trace. Thread safety: any executor.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex Mutex;
  bool Fired = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> Waiters;
};

}  // namespace engine
