#pragma once
// Coroutine tests with a time limit: a task that hangs fails its test instead of hanging the
// suite. Two ways to run one: on an io_context driven by the test's own thread (runWithin), or on
// an executor whose context other threads run (runOn, or spawnFuture then waitWithin when the test
// acts while the task is pending).
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace engine::testsupport {

/// Runs `task` on `io` on this thread until it finishes, for at most `limit`; fails the test on a
/// hang and rethrows what the task threw. Work left behind by the task is abandoned with `io`.
inline void runWithin(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    finished = true;
    failure = error;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "the test task did not finish in time";
  if (failure) {
    std::rethrow_exception(failure);
  }
}

/// Starts `task` on `executor`, whose context other threads run; its result (or what it threw)
/// comes through the future.
template <class T, class Executor>
std::future<T> spawnFuture(const Executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
}

/// Waits at most `limit` for `future`. On a hang the test fails and `onHang` runs: it must make
/// the task end (by closing what it waits on), and the result is then awaited. Without `onHang`
/// the process aborts, so that a hung task cannot hang the suite.
template <class T>
T waitWithin(std::future<T> future, std::chrono::milliseconds limit,
             const std::function<void()>& onHang = {}) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the test task did not finish in time";
    if (!onHang) {
      std::abort();
    }
    onHang();
  }
  return future.get();
}

/// spawnFuture and waitWithin in one: the task's result, within `limit`.
template <class T, class Executor>
T runOn(const Executor& executor, boost::asio::awaitable<T> task, std::chrono::milliseconds limit,
        const std::function<void()>& onHang = {}) {
  return waitWithin(spawnFuture(executor, std::move(task)), limit, onHang);
}

}  // namespace engine::testsupport
