#include "ws/going_away.hpp"

#include "asio/token.hpp"
#include "engine/live_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine::ws {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sayGoingAway(std::weak_ptr<Connection> weak) {
  LiveTask live;
  asio::any_io_executor executor;
  if (auto connection = weak.lock()) {
    executor = connection->executor();
    co_await connection->writeClose(closeGoingAway, goingAwayReason);
  } else {
    co_return;
  }
  asio::steady_timer wait(executor, goingAwayReplyWait);
  co_await wait.async_wait(token);
  if (auto connection = weak.lock()) {
    connection->close();
  }
}

}  // namespace

StopSignal::Subscription closeOnShutdown(StopSignal* stopping,
                                         const std::shared_ptr<Connection>& connection) {
  if (stopping == nullptr) {
    return {};
  }
  // The callback runs on the thread that fires the signal, under the signal's lock: it only
  // hands the work to the connection's executor.
  return stopping->onFire([weak = std::weak_ptr<Connection>(connection),
                           executor = connection->executor()] {
    asio::post(executor,
               [weak, executor] { asio::co_spawn(executor, sayGoingAway(weak), asio::detached); });
  });
}

}  // namespace engine::ws
