#pragma once
// One-shot stop signal: fired at most once in effect, stays fired, carries no value. A task can
// wait for it (alone or raced with other work through `||`), or register a callback that runs
// when it fires; any thread may fire it.
#include "engine/waiter_queue.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace engine {

class StopSignal {
 public:
  /// A callback's registration: it ends when this goes out of scope (or is assigned over), and
  /// from then on the callback never runs. Must not outlive its signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class StopSignal;
    Subscription(StopSignal* signal, std::uint64_t id) : Signal(signal), Id(id) {}
    void end();

    StopSignal* Signal = nullptr;
    std::uint64_t Id = 0;
  };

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

  /// Runs `callback` once when the signal fires, on the thread that fires it; at once on this
  /// thread when it has fired already. Cheaper than a waiting task for work that only needs to be
  /// told (no timer, no coroutine). The callback runs under the signal's lock, so it must not use
  /// this signal; it never runs after its subscription has ended. Thread safety: any thread.
  [[nodiscard]] Subscription onFire(std::function<void()> callback);

 private:
  mutable std::mutex Mutex;
  bool Fired = false;
  WaiterQueue Waiters;
  std::uint64_t LastCallbackId = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> Callbacks;
};

}  // namespace engine
