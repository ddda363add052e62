#pragma once
// One accepted HTTP connection: the session task that reads requests, runs the handler and writes
// answers. Internal to the server.
#include "http/connection_stream.hpp"
#include "http/exchange_state.hpp"
#include "http/peer_watch.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace engine {

class Connection;

enum class ConnState { New, Idle, Active };

/// What all connections of one server share.
struct ServerState {
  RequestHandler Handler;
  ServerLimits Limits;
  std::atomic<bool> ShuttingDown{false};

  mutable std::mutex Mutex;
  std::unordered_set<Connection*> Connections;  // guarded by Mutex
};

/// Owned by shared_ptr: the session task holds it, and so does a watch for the page going away
/// while it is under way. Listed in the server's set from construction until the session ends or
/// the connection is taken over.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The session: requests one after another until the connection closes or is taken over. Every
  /// expected outcome (end of stream, time-out, a failed write) comes back as an error code; an
  /// exception that escapes (a handler's included) ends the session and goes to fail().
  boost::asio::awaitable<void> run();

  /// Ends a session that run() left by an exception: logs one line, closes the connection and
  /// drops it from the server. Runs on the connection's strand (the session task's completion).
  void fail(const std::exception_ptr& failure);

  /// Closes the connection if it is idle between requests (or new, with no byte received, for
  /// longer than five seconds). Returns whether it counts as quiescent. Thread safety: any
  /// thread; the close itself runs on the connection's strand.
  bool closeIfIdle();

  /// True while the connection waits for a request (new, or idle between requests) and no close
  /// is on its way to it.
  bool isWaitingForRequest() const;
  std::chrono::steady_clock::time_point created() const { return Created; }

  /// Closes the connection on its strand if it still waits for a request by then. From now on
  /// it no longer counts as waiting. Thread safety: any thread.
  void closeWhileWaiting();

 private:
  boost::asio::awaitable<bool> waitForRequestStart(bool first);
  boost::asio::awaitable<bool> readHead(std::optional<RequestParser>& parser);
  bool serveLaterMinorVersionAsHTTP11();
  boost::asio::awaitable<void> writeRaw(std::string_view text);
  boost::asio::awaitable<void> lingerBeforeClose();
  /// Watches for the page going away while the handler works (from the end of the body on).
  void watchPeer();
  void peerEnded(bool current);
  /// The connection is taken over: no more watching, no longer the server's.
  void leaveServer();
  /// Drops the connection from the server's set; nothing the second time.
  void forget();

  std::shared_ptr<ServerState> Server;
  std::atomic<ConnState> State{ConnState::New};
  std::atomic<bool> CloseAsked{false};  // closeWhileWaiting() has posted its close
  const std::chrono::steady_clock::time_point Created = std::chrono::steady_clock::now();
  bool Listed = true;              // in Server->Connections
  bool InHandler = false;          // the handler is running: an exception now is the handler's
  bool LingerBeforeClose = false;  // a refused body may still be on its way: see run()
  ConnectionStream Io;
  PeerWatch Watch;
  // The exchange under way, or the last one: it stays until the next request starts, so its
  // done() signal outlives whatever the handler left waiting on it.
  std::optional<ExchangeState> Exchange;
};

}  // namespace engine
