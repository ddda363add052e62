#include "watch/hub.hpp"

#include "engine/deadline_guard.hpp"
#include "log/logger.hpp"
#include "watch/engine_peer.hpp"
#include "watch/peer_owner.hpp"
#include "watch/socket_process.hpp"
#include "ws/connection.hpp"
#include "ws/going_away.hpp"
#include "ws/handshake.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

namespace engine {

namespace asio = boost::asio;

namespace {

// A page joined through /watch-spec/ws. A failed write closes its connection, which ends the
// handler's read, and the handler then takes the page out of the hub. The handler's task owns the
// connection: the hub only reaches it while that task is there, so the hub never holds a socket
// of its own and may outlive the event loop.
class PageMember final : public HubMember {
 public:
  explicit PageMember(const std::shared_ptr<ws::Connection>& connection) : Connection(connection) {}

  void close() override {
    if (auto connection = Connection.lock()) {
      connection->close();
    }
  }

  asio::awaitable<bool> writeText(std::string_view message) override {
    const std::shared_ptr<ws::Connection> connection = Connection.lock();
    if (!connection) {
      co_return false;
    }
    const boost::system::error_code error =
        co_await connection->writeMessage(ws::MessageType::Text, message);
    if (error) {
      connection->close();
      co_return false;
    }
    co_return true;
  }

 private:
  std::weak_ptr<ws::Connection> Connection;
};

constexpr std::string_view forbiddenText = R"({"error":"Forbidden"})";

}  // namespace

std::optional<ws::ConnectionRefusal> checkHubPeer(const asio::ip::tcp::socket& socket) {
  boost::system::error_code peerError;
  boost::system::error_code localError;
  const auto peer = socket.remote_endpoint(peerError);
  const auto local = socket.local_endpoint(localError);
  std::string reason;
  RefusalReason kind = RefusalReason::PeerUnknown;  // the status page's reason
  if (peerError || localError) {
    reason =
        "the peer's owner cannot be looked up: " + (peerError ? peerError : localError).message();
  } else if (const PeerOwner owner = lookupPeerOwner(peer, local); !owner.Uid) {
    reason = "the peer's owner cannot be looked up: " + owner.Error;
  } else if (*owner.Uid != engineUid()) {
    reason = "the peer belongs to another user (uid " + std::to_string(*owner.Uid) + ")";
    kind = RefusalReason::OtherUser;
  } else if (const SocketOwnerSearch found = findSocketOwner(owner.Inode, engineUid());
             !found.Owner) {
    reason = "the peer's process cannot be found: " + found.Error;
  } else if (isEngineProcess(*found.Owner, processImage(static_cast<int>(::getpid())))) {
    // An engine dials for its pages (tunnels, event streams): such a peer acts for whoever
    // drives that engine, which may be another user or any web page.
    reason = "the peer is an engine process (pid " + std::to_string(found.Owner->Pid) + ")";
    kind = RefusalReason::EngineProcess;
  } else {
    return std::nullopt;
  }
  return ws::ConnectionRefusal{403, std::string(forbiddenText), std::move(reason), kind};
}

namespace {

// Writes `message` to `member`. When the write is not done by `deadline` the member is closed,
// which ends the write; returns false then.
asio::awaitable<bool> writeWithin(std::shared_ptr<HubMember> member, std::string_view message,
                                  std::chrono::steady_clock::duration deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  DeadlineGuard limit(executor, deadline, [member] { member->close(); });
  co_await member->writeText(message);  // a failed write leaves the member in the set
  limit.dismiss();
  co_return !limit.expired();
}

std::string deadlineText(std::chrono::steady_clock::duration deadline) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  return "change notice not taken within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
}

}  // namespace

asio::awaitable<void> WsHub::broadcast(std::string message) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  for (auto member = Clients.begin(); member != Clients.end();) {
    if (co_await writeWithin(*member, message, WriteDeadline)) {
      ++member;
      continue;
    }
    logWarn("spec watch client dropped", {{"error", deadlineText(WriteDeadline)}});
    member = Clients.erase(member);
  }
}

asio::awaitable<void> WsHub::join(std::shared_ptr<HubMember> member) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  Clients.insert(std::move(member));
}

asio::awaitable<void> WsHub::leave(std::shared_ptr<HubMember> member) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  Clients.erase(member);
}

asio::awaitable<std::size_t> WsHub::memberCount() {
  AsyncMutex::Guard guard = co_await Lock.lock();
  co_return Clients.size();
}

asio::awaitable<void> handleWatchSpecSocket(ResponseWriter& w, Request& r, WsHub& hub,
                                            Config config, std::size_t messageLimit,
                                            StopSignal* stopping, RefusalLog* refusals) {
  ws::OriginCheck originCheck =
      [policy = parseOriginPolicy(config.AllowedOrigins)](const HeaderList& headers) {
        return isHubOriginAllowed(policy, headers);
      };
  const ws::AcceptResult accepted =
      co_await ws::acceptWebSocket(w, r, std::move(originCheck), checkHubPeer, {}, refusals);
  if (!accepted.Conn) {
    logWarn("spec watch client upgrade failed", {{"error", accepted.Error}});
    co_return;
  }
  const std::shared_ptr<ws::Connection> connection = accepted.Conn;
  connection->setMessageLimit(messageLimit);
  auto member = std::make_shared<PageMember>(connection);
  co_await hub.join(member);
  logInfo("spec watch client joined");
  const StopSignal::Subscription shutdown = ws::closeOnShutdown(stopping, connection);

  // The page has nothing to say on this route: its messages are read and dropped (pings and a
  // close are answered by the connection). The first failed read means the page has gone.
  while (true) {
    const ws::ReadResult read = co_await connection->readMessage();
    if (!read.isMessage()) {
      break;
    }
  }

  co_await hub.leave(member);
  connection->close();
  logInfo("spec watch client left");
}

bool isHubOriginAllowed(const OriginPolicy& policy, const HeaderList& requestHeaders) {
  if (headerValue(requestHeaders, "Origin").empty()) {
    return true;
  }
  return !policy.AllowAll && isOriginAllowed(policy, requestHeaders);
}

}  // namespace engine
