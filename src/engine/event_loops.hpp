#pragma once
// The engine's event loops: a fixed number of io_contexts, each run by one thread of its own.
// Every page connection lives on one loop for its whole life, and so does everything it starts
// there (its relays' outbound transfers, its tunnel's target socket, its timers), so a step of a
// relay never waits for another thread. Loops share nothing but what is process-wide by nature,
// which guards itself (the watch registry and hub, the counters, the log).
//
// Threads: construct, start(), stop() and destroy from one thread (the start-up sequence); at()
// from any thread. A loop keeps running while it has no work, until stop().
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace engine {

class EventLoops {
 public:
  /// `count` loops (at least one), not running yet.
  explicit EventLoops(std::size_t count);
  /// Stops the loops (see stop()), then destroys their io_contexts, and with them every task
  /// that was still suspended on them. Objects that such tasks use must outlive this. A task on
  /// one loop may hold objects of another (a change notice written to a page of another loop), so
  /// every loop's tasks are destroyed before any loop's sockets and timers go (see teardown()).
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return Loops.size(); }

  /// The io_context of loop `index` (0 <= index < size()).
  boost::asio::io_context& at(std::size_t index) { return Loops.at(index)->Context; }

  /// Starts one thread per loop, named "engine-loop-N" (as `top -H` and /proc show it) by the
  /// time this returns.
  void start();

  /// Stops every loop and joins its thread. Handlers still queued stay queued (they are
  /// destroyed with the io_context). Idempotent.
  void stop();

 private:
  /// An io_context whose pending tasks can be destroyed before the context itself: asio keeps
  /// that step (execution_context::shutdown) for the context's destructor and derived classes.
  class LoopContext : public boost::asio::io_context {
   public:
    LoopContext() : boost::asio::io_context(1) {}
    using boost::asio::execution_context::shutdown;
  };

  struct Loop {
    LoopContext Context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> Work;
    std::thread Thread;
  };

  void teardown();

  std::vector<std::unique_ptr<Loop>> Loops;
};

/// The name of loop `index`'s thread.
std::string eventLoopThreadName(std::size_t index);

}  // namespace engine
