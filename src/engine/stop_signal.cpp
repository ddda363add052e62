#include "engine/stop_signal.hpp"
#include "asio/token.hpp"

#include <algorithm>
#include <utility>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

namespace asio = boost::asio;

bool StopSignal::fire() {
  std::lock_guard lock(Mutex);
  if (Fired) {
    return false;
  }
  Fired = true;
  // Cancelling under the mutex: a waiter starts its timer wait under the same mutex, so no wake-up
  // can slip between its check of Fired and the start of its wait.
  for (auto& timer : Waiters) {
    timer->cancel();
  }
  Waiters.clear();
  // Run under the mutex too: a subscription that ends on another thread waits for its callback
  // to return instead of racing it.
  for (auto& [id, callback] : Callbacks) {
    callback();
  }
  Callbacks.clear();
  return true;
}

StopSignal::Subscription StopSignal::onFire(std::function<void()> callback) {
  std::unique_lock lock(Mutex);
  if (Fired) {
    lock.unlock();
    callback();
    return {};
  }
  Callbacks.emplace_back(++LastCallbackId, std::move(callback));
  return {this, LastCallbackId};
}

StopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : Signal(std::exchange(other.Signal, nullptr)), Id(other.Id) {}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    end();
    Signal = std::exchange(other.Signal, nullptr);
    Id = other.Id;
  }
  return *this;
}

StopSignal::Subscription::~Subscription() { end(); }

void StopSignal::Subscription::end() {
  if (Signal == nullptr) {
    return;
  }
  std::lock_guard lock(Signal->Mutex);
  std::erase_if(Signal->Callbacks, [this](const auto& entry) { return entry.first == Id; });
  Signal = nullptr;
}

bool StopSignal::fired() const {
  std::lock_guard lock(Mutex);
  return Fired;
}

asio::awaitable<void> StopSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto initiation = [this, timer](auto handler) {
    std::unique_lock lock(Mutex);
    if (Fired) {
      lock.unlock();
      asio::post(timer->get_executor(),
                 [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    Waiters.push_back(timer);
    timer->async_wait(std::move(handler));
  };
  // Both the outcome and a cancellation by a losing `||` end the wait in the same way.
  struct Unregister {
    StopSignal* Self;
    std::shared_ptr<asio::steady_timer> Timer;
    ~Unregister() {
      std::lock_guard lock(Self->Mutex);
      std::erase(Self->Waiters, Timer);
    }
  } unregister{this, timer};
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
}

}  // namespace engine
