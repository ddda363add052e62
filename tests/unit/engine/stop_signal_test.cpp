/*
 * Exercises a signal that fires once and tells both callbacks and suspended coroutines about it.
 * Callbacks live as long as the subscription returned for them, coroutines wait until the signal
 * fires or their wait is cancelled. Both are tried with a signal that fires later and one that has
 * fired before, and with the firing done on another thread.
 */
#include "engine/stop_signal.hpp"

#include "support/async_test.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(StopSignalCallbacks, RunOnceAndNeverAfterTheirSubscriptionEnded) {
  StopSignal signal;
  int kept = 0;
  int ended = 0;
  int reassigned = 0;
  StopSignal::Subscription keep = signal.onFire([&] { ++kept; });
  StopSignal::Subscription moved = std::move(keep);  // the registration moves with it
  {
    StopSignal::Subscription gone = signal.onFire([&] { ++ended; });
  }
  StopSignal::Subscription replaced = signal.onFire([&] { ++reassigned; });
  // Assigning an empty subscription ends the one held before, just as leaving the scope does
  // above.
  replaced = {};

  // Only the first call reports true; the second changes nothing, so `kept` stays at 1.
  EXPECT_TRUE(signal.fire());
  EXPECT_FALSE(signal.fire());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(reassigned, 0);
}

TEST(StopSignalCallbacks, RunAtOnceWhenAlreadyFired) {
  StopSignal signal;
  signal.fire();
  int runs = 0;
  StopSignal::Subscription late = signal.onFire([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(StopSignalCallbacks, EndingOnOneThreadWhileAnotherFires) {
  // A callback must either have finished or never start once its subscription has ended: the
  // state it touches is gone right after.
  for (int round = 0; round < 200; ++round) {
    StopSignal signal;
    auto alive = std::make_unique<std::atomic<int>>(0);
    // The callback gets a bare pointer, so nothing but the subscription's end protects the counter
    // it adds to.
    std::atomic<int>* counter = alive.get();
    auto subscription = std::make_unique<StopSignal::Subscription>(
        signal.onFire([counter] { counter->fetch_add(1); }));
    std::thread firer([&] { signal.fire(); });
    // This races with fire() on the other thread. Once it returns, the counter may be freed, so it
    // has to wait for a callback that is already running.
    subscription.reset();
    int seen = alive->load();
    alive.reset();
    firer.join();
    // Both 0 and 1 are right, depending on which thread came first.
    EXPECT_LE(seen, 1);
  }
}

namespace asio = boost::asio;

TEST(StopSignalWait, WakesEveryWaiterWhenFiredFromAnotherThread) {
  asio::thread_pool pool(2);
  StopSignal signal;
  std::atomic<int> woken{0};
  constexpr int waiters = 20;
  for (int i = 0; i < waiters; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await signal.wait();
          ++woken;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most of them are parked by now
  EXPECT_EQ(woken.load(), 0);
  // After the join fire() has returned, but the waiters resume on the pool's threads in their own
  // time, hence the polling below.
  std::thread([&] { signal.fire(); }).join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (woken.load() < waiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The coroutines use `signal` and `woken` by reference, and both are destroyed before the pool,
  // so the pool has to finish first.
  pool.join();
  EXPECT_EQ(woken.load(), waiters);
}

TEST(StopSignalWait, CompletesAtOnceWhenAlreadyFired) {
  asio::io_context io;
  StopSignal signal;
  signal.fire();
  // The closure has a name because the coroutine reads its captures through it; it must outlive
  // the run.
  auto task = [&]() -> asio::awaitable<void> { co_await signal.wait(); };
  testsupport::runWithin(io, task(), std::chrono::milliseconds(1000));
}

// /sse races the page's stop signal against its exchange: the losing wait must end at once.
TEST(StopSignalWait, LosingARaceEndsTheWait) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  StopSignal signal;
  auto task = [&]() -> asio::awaitable<void> {
    asio::steady_timer shortWait(io, std::chrono::milliseconds(20));
    auto raced = co_await (signal.wait() || shortWait.async_wait(asio::use_awaitable));
    // Index 1 is the second operand, the timer. The combined wait resumes only when both sides
    // have ended, so a signal wait that ignored cancellation would run into the 2000 ms limit.
    EXPECT_EQ(raced.index(), 1U);
    EXPECT_TRUE(signal.fire());  // no waiter is left to wake
  };
  testsupport::runWithin(io, task(), std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace engine
