/*
 * Drives AsyncMutex from coroutines and checks exclusion, arrival order, release by the guard, and
 * waits that end without the lock. The first two tests share holdAndCount, which counts the
 * holders inside the lock and records the highest count; a value above 1 would be an overlap. The
 * later tests let a guard go, or a wait be given up, and then try the lock again, since a lock
 * that is still taken is the visible trace of a lost release.
 */
#include "engine/async_mutex.hpp"

#include "asio/token.hpp"
#include "support/async_test.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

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

namespace asio = boost::asio;

// Each holder suspends while it owns the lock; an overlap would show as two holders inside.
asio::awaitable<void> holdAndCount(AsyncMutex& mutex, std::atomic<int>& inside,
                                   std::atomic<int>& maxInside, std::atomic<int>& done,
                                   std::vector<int>* order, int id) {
  // The guard lives until the coroutine ends, so everything below, the pause included, happens
  // under the lock.
  AsyncMutex::Guard guard = co_await mutex.lock();
  const int now = ++inside;
  int seen = maxInside.load();
  // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now. With
  // now 2 and seen 1 it stores 2; if another thread stored 3 first, seen becomes 3 and nothing is
  // written.
  while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
  }
  if (order != nullptr) {
    // The vector has no protection of its own; the lock held here is what keeps the appends apart.
    order->push_back(id);
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(200));
  co_await pause.async_wait(asio::use_awaitable);
  // The count must drop before the guard is destroyed, or the next holder could enter and see 2
  // without any real overlap.
  --inside;
  ++done;
}

TEST(AsyncMutex, ServesWaitersOneAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  std::vector<int> order;
  for (int id = 0; id < 5; ++id) {
    // The coroutines start in the order they were spawned: id 0 takes the lock, and 1 to 4 queue
    // up while it pauses.
    asio::co_spawn(io, holdAndCount(mutex, inside, maxInside, done, &order, id), asio::detached);
  }
  // Returns as soon as no work is left. The limit turns a lost wake-up into a failed count instead
  // of a test that hangs.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  constexpr int tasks = 200;
  for (int id = 0; id < tasks; ++id) {
    asio::co_spawn(pool, holdAndCount(mutex, inside, maxInside, done, nullptr, id), asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < tasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The last task raises done before its guard is gone. Joining lets it finish while the mutex and
  // the counters, which are destroyed before the pool, still exist.
  pool.join();
  EXPECT_EQ(done.load(), tasks);
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(AsyncMutex, GuardReleasesOnEveryWayOut) {
  asio::io_context io;
  AsyncMutex mutex;
  auto task = [&]() -> asio::awaitable<void> {
    {
      AsyncMutex::Guard first = co_await mutex.lock();
      AsyncMutex::Guard moved = std::move(first);
      // Ownership moves with the guard; if both still owned the lock, leaving the block would
      // release it twice.
      EXPECT_FALSE(first.ownsLock());
      EXPECT_TRUE(moved.ownsLock());
    }
    try {
      AsyncMutex::Guard guard = co_await mutex.lock();
      // Unwinding destroys the guard before the handler is entered, so the lock is free again by
      // then.
      throw std::runtime_error("leaving by exception");
    } catch (const std::runtime_error&) {
    }
    AsyncMutex::Guard again = co_await mutex.lock();  // would wait forever if still held
    again.release();
    EXPECT_FALSE(again.ownsLock());
  };
  testsupport::runWithin(io, task());
}

TEST(AsyncMutex, TryLockTakesOnlyAFreeLock) {
  AsyncMutex mutex;
  AsyncMutex::Guard first = mutex.tryLock();
  EXPECT_TRUE(first.ownsLock());
  EXPECT_FALSE(mutex.tryLock().ownsLock());
  first.release();
  // The temporary guard gives the lock back at the end of this statement.
  EXPECT_TRUE(mutex.tryLock().ownsLock());
}

// A wait with a deadline either gets the lock handed over in time or gives up and leaves the
// queue: a waiter left behind would be handed the next release, and the lock would stay taken.
TEST(AsyncMutex, LockUntilGetsTheLockInTimeOrLeavesTheQueue) {
  using namespace std::chrono_literals;
  struct Case {
    const char* Name;
    std::chrono::milliseconds HeldFor;
    std::chrono::milliseconds WaitFor;
    bool Gets;
  };
  const Case cases[] = {
      {"released before the deadline", 10ms, 5000ms, true},
      {"held past the deadline", 200ms, 20ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    asio::io_context io;
    AsyncMutex mutex;
    auto task = [&]() -> asio::awaitable<void> {
      auto holder = std::make_shared<AsyncMutex::Guard>(mutex.tryLock());
      asio::steady_timer hold(io, c.HeldFor);
      // The task keeps its own pointer to the guard until it ends, so dropping the handler would
      // free nothing; the lock opens only through this explicit release.
      hold.async_wait([holder](boost::system::error_code) { holder->release(); });
      AsyncMutex::Guard waited =
          co_await mutex.lockUntil(std::chrono::steady_clock::now() + c.WaitFor);
      EXPECT_EQ(waited.ownsLock(), c.Gets);
      waited.release();
      // Waiting HeldFor once more takes the task past the holder's release. In the second case the
      // wait gives up at about 20 ms and this pause ends at about 220 ms, after the release at 200
      // ms.
      asio::steady_timer after(io, c.HeldFor);
      co_await after.async_wait(token);
      EXPECT_TRUE(mutex.tryLock().ownsLock()) << "the lock stayed taken";
    };
    testsupport::runWithin(io, task());
  }
}

TEST(AsyncMutex, LockUntilLosingARaceGivesUpAndLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex;
  auto task = [&]() -> asio::awaitable<void> {
    AsyncMutex::Guard holder = mutex.tryLock();
    asio::steady_timer shortWait(io, std::chrono::milliseconds(20));
    // With the latest possible time as its deadline, lockUntil cannot time out here. When the
    // timer wins, the operator cancels the lock wait and resumes only after that wait has ended
    // too.
    auto raced = co_await (mutex.lockUntil(std::chrono::steady_clock::time_point::max()) ||
                           shortWait.async_wait(asio::use_awaitable));
    // Index 1 is the second operand, the timer.
    EXPECT_EQ(raced.index(), 1U);
    holder.release();
    EXPECT_TRUE(mutex.tryLock().ownsLock()) << "the cancelled waiter was handed the lock";
  };
  testsupport::runWithin(io, task());
}

}  // namespace
}  // namespace engine
