#include "engine/worker_pool.hpp"

#include "engine/live_tasks.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

namespace asio = boost::asio;

// Many coroutines on one event loop hand work to the pool at once: each gets its own result
// back, on the loop's thread; the work ran on other threads; an exception reaches its caller;
// nothing stays counted as live once all is done.
TEST(WorkerPool, RunsWorkOffTheLoopAndResumesOnIt) {
  const std::int64_t liveBefore = liveTaskCount();
  WorkerPool pool(2);
  asio::io_context ioc(1);
  const std::thread::id loopThread = std::this_thread::get_id();
  constexpr int jobs = 64;
  std::vector<std::string> results(jobs);
  std::atomic<int> ranOnLoop{0};
  std::atomic<int> resumedElsewhere{0};
  std::string failure;
  for (int i = 0; i < jobs; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          std::string input(static_cast<std::size_t>(1000 + i), 'x');
          auto work = [input = std::move(input), &ranOnLoop, loopThread] {
            if (std::this_thread::get_id() == loopThread) {
              ++ranOnLoop;
            }
            return std::to_string(input.size());
          };
          results[static_cast<std::size_t>(i)] = co_await pool.run(std::move(work));
          if (std::this_thread::get_id() != loopThread) {
            ++resumedElsewhere;
          }
        },
        asio::detached);
  }
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        try {
          co_await pool.run([]() -> int { throw std::runtime_error("decoder failed"); });
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
      },
      asio::detached);
  ioc.run();
  for (int i = 0; i < jobs; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], std::to_string(1000 + i));
  }
  EXPECT_EQ(ranOnLoop.load(), 0);
  EXPECT_EQ(resumedElsewhere.load(), 0);
  EXPECT_EQ(failure, "decoder failed");
  pool.stop();
  pool.stop();
  EXPECT_EQ(liveTaskCount(), liveBefore);
}

}  // namespace
}  // namespace engine
