#include "engine/deadline_guard.hpp"

#include "asio/token.hpp"
#include "support/async_test.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the action runs depends only on whether the guard still stands when the deadline
// passes.
TEST(DeadlineGuard, RunsTheActionOnlyWhenTheDeadlinePassesFirst) {
  enum class End { NotEnded, Dismissed, Destroyed };
  struct Case {
    const char* Name;
    End EndBeforeDeadline;
    int Runs;
  };
  const Case cases[] = {
      {"deadline passes", End::NotEnded, 1},
      {"dismissed before", End::Dismissed, 0},
      {"destroyed before", End::Destroyed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    asio::io_context io;
    int runs = 0;
    bool expired = false;
    auto task = [&]() -> asio::awaitable<void> {
      {
        DeadlineGuard guard(io.get_executor(), 30ms, [&] { ++runs; });
        if (c.EndBeforeDeadline == End::Dismissed) {
          guard.dismiss();
          guard.dismiss();  // a second call changes nothing
        }
        if (c.EndBeforeDeadline != End::Destroyed) {
          asio::steady_timer pastDeadline(io, 100ms);
          co_await pastDeadline.async_wait(token);
          expired = guard.expired();
        }
      }
      asio::steady_timer settle(io, 100ms);
      co_await settle.async_wait(token);
    };
    testsupport::runWithin(io, task());
    EXPECT_EQ(runs, c.Runs);
    EXPECT_EQ(expired, c.Runs == 1);
  }
}

TEST(DeadlineGuard, DismissedAfterTheDeadlinePassedButBeforeItsWakeUpRan) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  int runs = 0;
  auto task = [&]() -> asio::awaitable<void> {
    DeadlineGuard guard(strand, Clock::now(), [&] { ++runs; });
    std::this_thread::sleep_for(5ms);
    // Both timers are due; the earlier one comes first out of the same pass of the event loop,
    // so this task resumes on the strand ahead of the guard's wake-up, which is on its way.
    asio::steady_timer earlier(io, Clock::now() - 1h);
    co_await earlier.async_wait(token);
    guard.dismiss();
    co_await asio::post(strand, asio::use_awaitable);  // the guard's wake-up runs meanwhile
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(guard.expired());
  };
  // On the strand, unlike runWithin's tasks, so that the two wake-ups queue up behind each other.
  bool finished = false;
  asio::co_spawn(strand, task, [&](const std::exception_ptr&) {
    finished = true;
    io.stop();
  });
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace engine
