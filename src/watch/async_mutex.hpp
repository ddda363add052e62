#pragma once
// An exclusive lock for coroutines: waiting for it suspends the task instead of blocking the
// thread, so it may be held across co_await (the watch registry holds it while it answers, the
// change hub while it writes to its members). Waiters are served first come, first served.
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

class AsyncMutex {
 public:
  /// Ownership of the lock; releases it when destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : Owner(owner) {}
    Guard(Guard&& other) noexcept : Owner(other.Owner) { other.Owner = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    /// Releases the lock now (no effect when already released).
    void release();
    bool ownsLock() const { return Owner != nullptr; }

   private:
    AsyncMutex* Owner = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the lock is free and takes it. The caller's task is suspended, never its thread.
  /// Not cancellable: raced with `||`, it still completes once it gets the lock (and the discarded
  /// guard releases it at once). Thread safety: any executor.
  boost::asio::awaitable<Guard> lock();

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor);
    boost::asio::steady_timer Timer;
  };

  void unlock();

  std::mutex State;  // guards the three fields below; never held across a suspension
  bool Locked = false;
  std::deque<std::shared_ptr<Waiter>> Waiters;
};

}  // namespace engine
