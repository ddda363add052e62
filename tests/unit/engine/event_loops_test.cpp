#include "engine/event_loops.hpp"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Holds a socket and a pending timer wait of `other`, then waits on its own loop for an hour.
asio::awaitable<void> holdOther(asio::io_context& other, std::promise<void>& suspended,
                                std::shared_ptr<int> token) {
  asio::steady_timer otherTimer(other, 1h);
  otherTimer.async_wait([token](boost::system::error_code) {});
  asio::ip::tcp::socket otherSocket(other);
  otherSocket.open(asio::ip::tcp::v4());
  asio::steady_timer own(co_await asio::this_coro::executor, 1h);
  suspended.set_value();
  co_await own.async_wait(asio::use_awaitable);
}

struct RanOn {
  std::thread::id Thread;
  std::string Name;
};

// Work handed to a loop after start() runs there, although the loop had nothing to do before;
// each loop is a thread of its own, named after its index. After stop() nothing runs any more.
TEST(EventLoops, EachLoopRunsOnItsOwnNamedThreadUntilStopped) {
  constexpr std::size_t count = 3;
  EventLoops loops(count);
  ASSERT_EQ(loops.size(), count);
  loops.start();
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < count; ++i) {
    std::promise<RanOn> ran;
    asio::post(loops.at(i), [&ran] {
      std::array<char, 16> name{};
      ::pthread_getname_np(::pthread_self(), name.data(), name.size());
      ran.set_value({std::this_thread::get_id(), name.data()});
    });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "loop " << i;
    const RanOn on = future.get();
    EXPECT_EQ(on.Name, eventLoopThreadName(i));
    EXPECT_NE(on.Thread, std::this_thread::get_id());
    threads.insert(on.Thread);
  }
  EXPECT_EQ(threads.size(), count);
  EXPECT_EQ(eventLoopThreadName(255).size(), 15u);  // the longest name the system keeps

  loops.stop();
  loops.stop();
  auto handler = std::make_shared<int>(0);
  std::weak_ptr<int> alive = handler;
  asio::post(loops.at(0), [handler = std::move(handler)] { ++*handler; });
  EXPECT_FALSE(alive.expired());  // queued, not run, not lost before the loops go
}

// A task suspended on one loop may hold a socket and a timer of another loop, in both directions
// at once (a change notice written to a page of another loop). Destroying the loops destroys every
// such task, and what it holds, before any loop's sockets and timers are gone; the address
// sanitizer build sees a use after free otherwise.
TEST(EventLoops, DestroyingTheLoopsEndsTasksThatHoldAnotherLoopsObjects) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  std::promise<void> suspendedOnFirst;
  std::promise<void> suspendedOnSecond;
  {
    EventLoops loops(2);
    asio::co_spawn(loops.at(0), holdOther(loops.at(1), suspendedOnFirst, token), asio::detached);
    asio::co_spawn(loops.at(1), holdOther(loops.at(0), suspendedOnSecond, token), asio::detached);
    token.reset();
    loops.start();
    ASSERT_EQ(suspendedOnFirst.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(suspendedOnSecond.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace engine
