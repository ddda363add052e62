#pragma once
// WorkerPool: a few threads for CPU-heavy steps of a request (decoding a large body), so that
// the event loop keeps serving every other relay, stream and tunnel meanwhile. A coroutine on
// the event loop hands a function over with `co_await pool.run(fn)` and resumes on its own
// executor with the result; the function runs on a worker thread and touches nothing else of the
// caller's while it runs (give it its input by value, take its output as the result).
//
// Only worth it for large inputs: the hop to a worker thread and back costs tens of
// microseconds, more than decoding a small body takes (see offloadBodyBytes where it is used).
#include "engine/live_tasks.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

/// Thread safety: run() may be called from any thread; stop() from one thread, after which run()
/// must not be called.
class WorkerPool {
 public:
  /// `threads` worker threads, started on the first run(). They run at a lower scheduling
  /// priority than the event loop (nice +10): on a machine with fewer cores than busy threads,
  /// the loop is then the one that gets a core as soon as it has work.
  explicit WorkerPool(std::size_t threads);
  /// Stops the pool: waits for the functions handed over to finish and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `fn()` on a worker thread and returns its result to the calling coroutine, which
  /// resumes on its own executor. An exception from `fn` reaches the caller. The work counts as
  /// one live task (LiveTask) from hand-over to return.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&>> run(Fn fn) {
    using Result = std::invoke_result_t<Fn&>;
    LiveTask live;
    auto work = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> {
      co_return fn();
    };
    co_return co_await boost::asio::co_spawn(executor(), std::move(work),
                                             boost::asio::use_awaitable);
  }

  /// Waits for the functions handed over to finish and joins the threads. Idempotent.
  void stop();

 private:
  boost::asio::io_context::executor_type executor();

  struct Running {
    boost::asio::io_context Context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> Work;
    std::vector<std::thread> Threads;
  };

  std::size_t Threads;
  std::mutex Lock;
  std::unique_ptr<Running> Pool;  // created by the first run()
};

/// The engine's pool for CPU-heavy request steps (two threads, started on first use).
WorkerPool& sharedWorkerPool();

/// Stops sharedWorkerPool() (see WorkerPool::stop). Call at shutdown after the event loop ended.
void stopSharedWorkerPool();

}  // namespace engine
