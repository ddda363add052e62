#include "engine/event_loops.hpp"

#include "base/assert.hpp"

#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

namespace engine {

EventLoops::EventLoops(std::size_t count) {
  ENGINE_ASSERT(count > 0, "the engine runs at least one event loop");
  Loops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // A loop that has nothing to do yet (no connection handed to it) must not return from run().
    loop->Work.emplace(loop->Context.get_executor());
    // The loop's reactor (its epoll, eventfd and timerfd descriptors) is made with the first
    // timer or socket: made now, not with the loop's first connection, every descriptor the
    // engine keeps is open once it has started.
    boost::asio::steady_timer{loop->Context};
    Loops.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  stop();
  teardown();
}

void EventLoops::teardown() {
  // Destroying a loop's suspended tasks releases what they hold, which may belong to another
  // loop: a socket of a page on another loop, a timer there, a handler posted there. Asio copes
  // with a socket or timer whose context has shut down but still exists; not with one whose
  // context is gone. So every loop shuts down (its pending handlers and tasks destroyed) before
  // any is destroyed, and a second round destroys the handlers that the first round's tasks
  // posted to loops that had shut down already.
  for (int round = 0; round < 2; ++round) {
    for (auto& loop : Loops) {
      loop->Context.shutdown();
    }
  }
  Loops.clear();
}

void EventLoops::start() {
  for (std::size_t i = 0; i < Loops.size(); ++i) {
    Loop& loop = *Loops[i];
    if (loop.Thread.joinable()) {
      continue;
    }
    loop.Thread = std::thread([&context = loop.Context] { context.run(); });
    // Named from here, so that every loop has its name when start() returns. A refusal (a name
    // too long for the system) leaves the thread unnamed, nothing else.
    ::pthread_setname_np(loop.Thread.native_handle(), eventLoopThreadName(i).c_str());
  }
}

void EventLoops::stop() {
  for (auto& loop : Loops) {
    loop->Work.reset();
    loop->Context.stop();
  }
  for (auto& loop : Loops) {
    if (loop->Thread.joinable()) {
      loop->Thread.join();
    }
  }
}

std::string eventLoopThreadName(std::size_t index) {
  return "engine-loop-" + std::to_string(index);
}

}  // namespace engine
