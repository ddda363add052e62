#include "http/server.hpp"

#include "asio/token.hpp"
#include "base/assert.hpp"
#include "engine/config.hpp"
#include "engine/live_tasks.hpp"
#include "http/connection.hpp"
#include "http/descriptor_reserve.hpp"
#include "log/logger.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

namespace engine {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

/// The descriptor number from which page connections are over their bound, from the open-file
/// limit in force now.
std::uint64_t currentInboundBound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return inboundDescriptorBound(1U << 20);
  }
  return inboundDescriptorBound(limit.rlim_cur);
}

bool isOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, RequestHandler handler, ServerLimits limits)
    : HttpServer(std::vector<ServerLoop>{{&ioc, std::move(handler)}}, limits) {}

HttpServer::HttpServer(std::vector<ServerLoop> loops, ServerLimits limits) {
  ENGINE_ASSERT(!loops.empty(), "a server serves on at least one event loop");
  for (auto& loop : loops) {
    auto state = std::make_shared<ServerState>();
    state->Handler = std::move(loop.Handler);
    state->Limits = limits;
    Lanes.push_back({loop.Context, std::move(state)});
  }
}

HttpServer::~HttpServer() = default;

bool HttpServer::shuttingDown() const {
  // shutdown() sets every lane's flag; the first one stands for all.
  return Lanes.front().State->ShuttingDown.load();
}

asio::awaitable<error_code> HttpServer::serve(asio::ip::tcp::acceptor& listener) {
  LiveTask task;
  auto pause = std::chrono::milliseconds(0);
  // One acceptor hands connections to the loops in turn, rather than one acceptor per loop on a
  // shared port (SO_REUSEPORT): the port is bound once, so a second engine on the same port still
  // fails to bind and falls back to the next candidate port, instead of silently sharing the port
  // with this one; and the loops get equal shares of the page's connections, where the kernel's
  // spreading by address hash lets a few connections from one browser land on the same loop.
  // Accepting is a small part of the work: a page keeps its connections alive.
  std::size_t next = 0;
  const std::uint64_t bound = Lanes.front().State->Limits.InboundDescriptorBound != 0
                                  ? Lanes.front().State->Limits.InboundDescriptorBound
                                  : currentInboundBound();
  // The WARN line is written at most once a minute while the bound is being reached.
  std::optional<Clock::time_point> warned;
  for (;;) {
    const Lane& lane = Lanes[next];
    next = (next + 1) % Lanes.size();
    // Each connection gets a strand of its own on its loop; the socket is made there directly.
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(*lane.Context), token);
    if (shuttingDown() || !listener.is_open()) {
      co_return error_code{};
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        co_return error_code{};
      }
      // Out of descriptors and the like: wait and try again, like any long-running server. A
      // connection that only waits for a request gives its descriptor back first.
      if (isOutOfDescriptors(ec)) {
        shedWaitingConnection();
      }
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      logServerMessage("http: Accept error: " + ec.message() + "; retrying in " +
                       std::to_string(pause.count()) + "ms");
      asio::steady_timer timer(listener.get_executor(), pause);
      co_await timer.async_wait(token);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // Over the bound: the new socket's number lies in the reserve (every number below it is
    // taken), or the page connections alone fill the bound (a number freed low down would
    // otherwise let them grow past it again).
    const auto descriptor = static_cast<std::uint64_t>(socket.native_handle());
    if (descriptor >= bound || connectionCount() >= bound) {
      if (!warned || Clock::now() - *warned > std::chrono::minutes(1)) {
        warned = Clock::now();
        logWarn("page connections reached their bound: the oldest waiting ones are closed",
                {{"limit", static_cast<std::int64_t>(bound)}});
      }
      if (!shedWaitingConnection()) {
        continue;  // every connection is busy: the new one is closed unanswered
      }
    }
    error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket), lane.State);
    // The one place where the session's unexpected failures (a handler's included) are caught.
    asio::co_spawn(
        executor, [connection]() -> asio::awaitable<void> { co_await connection->run(); },
        [connection](const std::exception_ptr& failure) {
          if (failure) {
            connection->fail(failure);
          }
        });
  }
}

bool HttpServer::shedWaitingConnection() {
  // One candidate per loop, taken while that loop's set is locked; the references are dropped
  // only after the locks, since dropping the last one ends a connection, which takes the lock.
  std::vector<std::shared_ptr<Connection>> candidates;
  for (const Lane& lane : Lanes) {
    std::lock_guard lock(lane.State->Mutex);
    Connection* oldest = nullptr;
    for (Connection* connection : lane.State->Connections) {
      if (connection->isWaitingForRequest() &&
          (oldest == nullptr || connection->created() < oldest->created())) {
        oldest = connection;
      }
    }
    if (oldest != nullptr) {
      if (auto alive = oldest->weak_from_this().lock()) {
        candidates.push_back(std::move(alive));
      }
    }
  }
  auto oldest =
      std::min_element(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a->created() < b->created(); });
  if (oldest == candidates.end()) {
    return false;
  }
  (*oldest)->closeWhileWaiting();
  return true;
}

asio::awaitable<std::optional<std::string>> HttpServer::shutdown(asio::ip::tcp::acceptor& listener,
                                                                 Clock::time_point deadline) {
  for (const Lane& lane : Lanes) {
    lane.State->ShuttingDown.store(true);
  }
  // The listener belongs to the serve task's strand: close it there.
  asio::post(listener.get_executor(), [&listener] {
    error_code ignored;
    listener.close(ignored);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    bool quiescent = true;
    for (const Lane& lane : Lanes) {
      std::lock_guard lock(lane.State->Mutex);
      for (Connection* connection : lane.State->Connections) {
        if (!connection->closeIfIdle()) {
          quiescent = false;
        }
      }
    }
    if (quiescent) {
      co_return std::nullopt;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      co_return std::string("context deadline exceeded");
    }
    timer.expires_at(std::min(deadline, now + interval));
    co_await timer.async_wait(token);
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

std::size_t HttpServer::connectionCount() const {
  std::size_t count = 0;
  for (const Lane& lane : Lanes) {
    std::lock_guard lock(lane.State->Mutex);
    count += lane.State->Connections.size();
  }
  return count;
}

std::optional<asio::ip::tcp::acceptor> bindLoopback(asio::io_context& ioc,
                                                    const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    auto port = parsePortNumber(candidate);
    if (!port) {
      continue;
    }
    asio::ip::tcp::acceptor acceptor(asio::make_strand(ioc));
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), *port);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      return acceptor;
    }
  }
  return std::nullopt;
}

}  // namespace engine
