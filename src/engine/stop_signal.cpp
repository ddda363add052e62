#include "engine/stop_signal.hpp"

#include <algorithm>
#include <utility>

namespace engine {

namespace asio = boost::asio;

bool StopSignal::fire() {
  std::lock_guard lock(Mutex);
  if (Fired) {
    return false;
  }
  Fired = true;
  // Under the mutex: a waiter checks Fired and parks under the same mutex, so no wake-up can slip
  // between the two.
  Waiters.wakeAll();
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

StopSignal::Subscription::~Subscription() {
  end();
}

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
  const std::function<bool()> isFired = [this] { return Fired; };
  co_await Waiters.park(Mutex, isFired);
}

}  // namespace engine
