#include "http/server.hpp"

#include "asio/token.hpp"
#include "base/assert.hpp"
#include "engine/live_tasks.hpp"
#include "http/connection.hpp"
#include "log/logger.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<unsigned short> parsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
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
      // Out of descriptors and the like: wait and try again, like any long-running server.
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      logServerMessage("http: Accept error: " + ec.message() + "; retrying in " +
                       std::to_string(pause.count()) + "ms");
      asio::steady_timer timer(listener.get_executor(), pause);
      co_await timer.async_wait(token);
      continue;
    }
    pause = std::chrono::milliseconds(0);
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
    auto port = parsePort(candidate);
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
