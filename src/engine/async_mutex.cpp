/*
 * Implements the lock around one flag, Locked, that is read and changed under the State mutex.
 * tryLock tests it once, lock and lockUntil give the same test to the waiter queue, and unlock
 * either wakes a waiter or clears the flag.
 */
#include "engine/async_mutex.hpp"

#include <functional>

namespace engine {

namespace asio = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    Owner = other.Owner;
    other.Owner = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (Owner != nullptr) {
    AsyncMutex* owner = Owner;
    // Cleared before unlocking, so a second release or the destructor finds nothing left to
    // unlock.
    Owner = nullptr;
    owner->unlock();
  }
}

bool AsyncMutex::takeIfFree() {
  if (Locked) {
    return false;
  }
  Locked = true;
  return true;
}

AsyncMutex::Guard AsyncMutex::tryLock() {
  std::lock_guard lock(State);
  return takeIfFree() ? Guard(this) : Guard();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A local of the coroutine frame, so the function stays alive while the task is suspended in
  // park.
  const std::function<bool()> take = [this] { return takeIfFree(); };
  co_await Waiters.park(State, take, std::chrono::steady_clock::time_point::max(),
                        WaiterQueue::Cancel::Ignored);
  co_return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lockUntil(
    std::chrono::steady_clock::time_point deadline) {
  const std::function<bool()> take = [this] { return takeIfFree(); };
  const bool locked = co_await Waiters.park(State, take, deadline, WaiterQueue::Cancel::Allowed);
  co_return locked ? Guard(this) : Guard();
}

void AsyncMutex::unlock() {
  std::lock_guard lock(State);
  // The oldest waiter, when there is one, is handed the lock: it stays Locked throughout.
  if (!Waiters.wakeOne()) {
    Locked = false;
  }
}

}  // namespace engine
