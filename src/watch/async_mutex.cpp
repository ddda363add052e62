#include "watch/async_mutex.hpp"
#include "asio/token.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    Owner = nullptr;
    owner->unlock();
  }
}

AsyncMutex::Waiter::Waiter(const asio::any_io_executor& executor)
    : Timer(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  // The check of Locked and the start of the wait happen under State, and unlock() hands the lock
  // over under State too, so a hand-over can never fall between the two.
  auto initiation = [this, waiter](auto handler) {
    std::unique_lock lock(State);
    if (!Locked) {
      Locked = true;
      lock.unlock();
      asio::post(waiter->Timer.get_executor(),
                 [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    Waiters.push_back(waiter);
    // Detached from any cancellation slot: only unlock() wakes a waiter, so a waiter that was
    // handed the lock always receives it.
    waiter->Timer.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation,
                                                                                  token);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(State);
  if (Waiters.empty()) {
    Locked = false;
    return;
  }
  // Hand the lock straight to the oldest waiter; it stays Locked throughout.
  auto next = std::move(Waiters.front());
  Waiters.pop_front();
  next->Timer.cancel();
}

}  // namespace engine
