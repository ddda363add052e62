#include "engine/waiter_queue.hpp"

#include "asio/token.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

WaiterQueue::Waiter::Waiter(const asio::any_io_executor& executor, Clock::time_point deadline)
    : Timer(executor, deadline) {}

asio::awaitable<bool> WaiterQueue::park(std::mutex& mutex, const std::function<bool()>& ready,
                                        Clock::time_point deadline, Cancel cancel) {
  {
    std::lock_guard lock(mutex);
    if (ready()) {
      co_return true;  // no timer, no trip through the event loop
    }
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  // The second check and the start of the wait happen under the owner's mutex, and wake-ups
  // happen under it too, so a wake-up can never fall between the two.
  auto initiation = [&, waiter](auto handler) {
    std::unique_lock lock(mutex);
    if (ready()) {
      waiter->Woken = true;
      lock.unlock();
      asio::post(waiter->Timer.get_executor(),
                 [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    Waiters.push_back(waiter);
    if (cancel == Cancel::Allowed) {
      waiter->Timer.async_wait(std::move(handler));
    } else {
      // Detached from the task's cancellation slot: only a wake-up or the deadline ends the wait.
      waiter->Timer.async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
    }
  };
  // A wake-up, the deadline and a cancellation all end the wait the same way; a waiter that was
  // not woken leaves the queue here, on every way out.
  struct Leave {
    WaiterQueue& Queue;
    std::mutex& Mutex;
    std::shared_ptr<Waiter> Self;
    ~Leave() {
      std::lock_guard lock(Mutex);
      std::erase(Queue.Waiters, Self);
    }
  } leave{*this, mutex, waiter};
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation,
                                                                                  token);
  std::lock_guard lock(mutex);
  co_return waiter->Woken;
}

void WaiterQueue::wake(Waiter& waiter) {
  waiter.Woken = true;  // before the cancel: a waiter whose deadline just passed still sees it
  waiter.Timer.cancel();
}

bool WaiterQueue::wakeOne() {
  if (Waiters.empty()) {
    return false;
  }
  std::shared_ptr<Waiter> next = std::move(Waiters.front());
  Waiters.erase(Waiters.begin());
  wake(*next);
  return true;
}

void WaiterQueue::wakeAll() {
  for (auto& waiter : Waiters) {
    wake(*waiter);
  }
  Waiters.clear();
}

}  // namespace engine
