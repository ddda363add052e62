#pragma once
// The queue of tasks parked until their owner wakes them, shared by the async mutex and the stop
// signal. Each waiter is a timer that only its deadline (never, unless given) or a wake-up ends;
// a wake-up marks the waiter before it cancels the timer, so a waiter whose deadline passes at the
// same moment still sees that it was woken.
//
// Threading: the queue has no lock of its own. Its owner guards it with a std::mutex, which park()
// takes while it decides whether to wait and parks, and which every wake-up must hold, so that no
// wake-up can fall between the two. Waiters may be on any executors.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

class WaiterQueue {
 public:
  /// Whether a wait may end early through the awaiting task's cancellation (a lost `||`).
  enum class Cancel { Allowed, Ignored };

  /// Parks the calling task until a wake-up, unless `ready()` returns true; `ready` runs under
  /// `mutex` (once before parking, once more as the task parks) and may take what it checks (a
  /// free lock). Returns true when `ready()` held or a wake-up came; false when `deadline` passed
  /// or the wait was cancelled first. Every way out, an exception included, leaves the queue.
  boost::asio::awaitable<bool> park(
      std::mutex& mutex, const std::function<bool()>& ready,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      Cancel cancel = Cancel::Allowed);

  /// Wakes the oldest waiter; false when none waits. Call under the owner's mutex.
  bool wakeOne();

  /// Wakes every waiter. Call under the owner's mutex.
  void wakeAll();

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::time_point deadline);
    boost::asio::steady_timer Timer;
    bool Woken = false;
  };

  void wake(Waiter& waiter);

  // A vector, not a deque: few tasks wait at once, and an empty deque still holds a block of its
  // own, which every idle tunnel's locks and signals would pay for.
  std::vector<std::shared_ptr<Waiter>> Waiters;
};

}  // namespace engine
