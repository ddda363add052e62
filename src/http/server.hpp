#pragma once
// The engine's HTTP/1.1 server on the loopback listener: accept loop, one task per connection,
// read/write/idle deadlines, keep-alive, graceful shutdown and connection take-over. The server
// may serve on several event loops: the accept loop hands each accepted connection to the next
// loop in turn, and the connection's task, its handler and all it starts run on that loop.
#include "http/exchange.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

struct ServerLimits {
  /// From the start of reading a request until its head and whole body have arrived.
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(30);
  /// Fixed deadline from the end of the request head for the whole answer.
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(120);
  /// How long a kept-alive connection may wait for its next request.
  std::chrono::steady_clock::duration IdleTimeout = std::chrono::seconds(120);
  std::size_t MaxHeadBytes = 1 << 20;
  /// The descriptor number from which a page connection is over the bound of page connections
  /// (http/descriptor_reserve.hpp); 0: taken from the open-file limit when serving starts.
  std::uint64_t InboundDescriptorBound = 0;
};

using RequestHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

/// One event loop the server serves connections on, with the handler its connections use (so
/// that a handler can hold what belongs to its loop, such as outbound connection pools).
struct ServerLoop {
  boost::asio::io_context* Context = nullptr;
  RequestHandler Handler;
};

struct ServerState;

class HttpServer {
 public:
  /// A server on one event loop.
  HttpServer(boost::asio::io_context& ioc, RequestHandler handler, ServerLimits limits = {});
  /// A server on several event loops (at least one): connections go to them in turn.
  explicit HttpServer(std::vector<ServerLoop> loops, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Accepts connections on `listener` until shutdown() closes it, each on the strand of a loop,
  /// the loops taken in turn. Returns an empty error code
  /// after a shutdown ("closed"), any other accept-loop failure otherwise. Transient accept
  /// errors (out of descriptors) are logged and retried with a growing pause.
  ///
  /// Page connections are bounded so that relays keep descriptors of their own: a connection
  /// accepted on a descriptor in the reserve, or beyond as many connections as the reserve's first
  /// number, makes the server close the connection that waits for a request and is oldest, or,
  /// when every connection is busy, the new one. That gets one WARN
  /// line, at most one a minute.
  boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& listener);

  /// Graceful shutdown: closes the listener, closes idle connections now and busy ones when their
  /// answer is done, and waits until none is busy on any loop or `deadline` passes. Taken-over
  /// connections are not the server's any more. Returns an empty error code when drained, otherwise
  /// the text "context deadline exceeded" as the error's message.
  boost::asio::awaitable<std::optional<std::string>> shutdown(
      boost::asio::ip::tcp::acceptor& listener, std::chrono::steady_clock::time_point deadline);

  /// Connections currently tracked (not taken over), on all loops. Thread safety: any thread.
  std::size_t connectionCount() const;

 private:
  /// One loop's part of the server: its connections and their handler. Separate per loop, so
  /// that connections of different loops never wait for one another's lock.
  struct Lane {
    boost::asio::io_context* Context;
    std::shared_ptr<ServerState> State;
  };

  bool shuttingDown() const;
  /// Closes the oldest connection that waits for a request (new or idle). False when none does.
  bool shedWaitingConnection();

  std::vector<Lane> Lanes;
};

/// Opens a TCP listener on 127.0.0.1 on the first candidate port text that binds, on a strand of
/// `ioc`. Candidates that are not port numbers fail silently like busy ports.
std::optional<boost::asio::ip::tcp::acceptor> bindLoopback(
    boost::asio::io_context& ioc, const std::vector<std::string>& candidates);

}  // namespace engine
