#include "http/server.hpp"

#include "asio/token.hpp"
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
    : Context(&ioc), State(std::make_shared<ServerState>()) {
  State->Handler = std::move(handler);
  State->Limits = limits;
}

HttpServer::~HttpServer() = default;

asio::awaitable<error_code> HttpServer::serve(asio::ip::tcp::acceptor& listener) {
  LiveTask task;
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    // Each connection gets a strand of its own on the shared pool.
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(*Context), token);
    if (State->ShuttingDown.load() || !listener.is_open()) {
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
    auto connection = std::make_shared<Connection>(std::move(socket), State);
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
  State->ShuttingDown.store(true);
  // The listener belongs to the serve task's strand: close it there.
  asio::post(listener.get_executor(), [&listener] {
    error_code ignored;
    listener.close(ignored);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    bool quiescent = true;
    {
      std::lock_guard lock(State->Mutex);
      for (Connection* connection : State->Connections) {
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
  std::lock_guard lock(State->Mutex);
  return State->Connections.size();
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
