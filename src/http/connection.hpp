#pragma once
// One accepted HTTP connection: the session task that reads requests, runs the handler and writes
// answers. Internal to the server.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~Connection();

  /// The session: requests one after another until the connection closes or is taken over.
  boost::asio::awaitable<void> run();

  /// Closes the connection if it is idle between requests (or new, with no byte received, for
  /// longer than five seconds). Returns whether it counts as quiescent. Thread safety: any
  /// thread; the close itself runs on the connection's strand.
  bool closeIfIdle();

  struct Impl;

 private:
  std::unique_ptr<Impl> P;
};

}  // namespace engine
