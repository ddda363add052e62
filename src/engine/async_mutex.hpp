#pragma once
// An exclusive lock for coroutines: waiting for it suspends the task instead of blocking the
// thread, so it may be held across co_await (the watch registry holds it while it answers, the
// change hub while it writes to its members, a WebSocket connection while it writes a frame).
// Waiters are served first come, first served; the lock passes straight from its holder to the
// oldest waiter, so it is never free in between.
#include "engine/waiter_queue.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace engine {

class AsyncMutex {
 public:
  /// Ownership of the lock, or of nothing (a wait that gave up); releases the lock when
  /// destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : Owner(other.Owner) { other.Owner = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    /// Releases the lock now (no effect when already released).
    void release();
    bool ownsLock() const { return Owner != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : Owner(owner) {}
    AsyncMutex* Owner = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Takes the lock when it is free, without waiting; the guard owns nothing otherwise.
  /// Thread safety: any thread.
  Guard tryLock();

  /// Waits until the lock is free and takes it. The caller's task is suspended, never its thread.
  /// Not cancellable: raced with `||`, it still completes once it gets the lock (and the discarded
  /// guard releases it at once). Thread safety: any executor.
  boost::asio::awaitable<Guard> lock();

  /// Waits for the lock until `deadline`. The guard owns nothing when the deadline passed, or the
  /// wait was cancelled, before the lock was handed over. Thread safety: any executor.
  boost::asio::awaitable<Guard> lockUntil(std::chrono::steady_clock::time_point deadline);

 private:
  bool takeIfFree();  // under State
  void unlock();

  std::mutex State;  // guards Locked and Waiters; never held across a suspension
  bool Locked = false;
  WaiterQueue Waiters;
};

}  // namespace engine
