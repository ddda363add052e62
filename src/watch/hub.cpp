#include "watch/hub.hpp"

#include <optional>
#include <string>
#include <utility>

#include "log/logger.hpp"
#include "watch/peer_owner.hpp"
#include "ws/connection.hpp"
#include "ws/handshake.hpp"

namespace engine {

namespace asio = boost::asio;

WsHub& hub = *new WsHub();

namespace {

// A page joined through /watch-spec/ws. A failed write closes its connection, which ends the
// handler's read, and the handler then takes the page out of the hub.
class PageMember final : public HubMember {
 public:
  explicit PageMember(std::shared_ptr<ws::Connection> connection)
      : Connection(std::move(connection)) {}

  asio::awaitable<bool> writeText(std::string_view message) override {
    const boost::system::error_code error =
        co_await Connection->writeMessage(ws::MessageType::Text, message);
    if (error) {
      Connection->close();
      co_return false;
    }
    co_return true;
  }

 private:
  std::shared_ptr<ws::Connection> Connection;
};

constexpr std::string_view forbiddenText = R"({"error":"Forbidden"})";

// Admits only a peer whose socket belongs to the engine's own user. Any failure of the lookup
// refuses too: the notices carry file contents.
std::optional<ws::ConnectionRefusal> checkPeerOwner(const asio::ip::tcp::socket& socket) {
  boost::system::error_code peerError;
  boost::system::error_code localError;
  const auto peer = socket.remote_endpoint(peerError);
  const auto local = socket.local_endpoint(localError);
  std::string reason;
  if (peerError || localError) {
    reason = "the peer's owner cannot be looked up: " + (peerError ? peerError : localError).message();
  } else if (const PeerOwner owner = lookupPeerOwner(peer, local); !owner.Uid) {
    reason = "the peer's owner cannot be looked up: " + owner.Error;
  } else if (*owner.Uid != engineUid()) {
    reason = "the peer belongs to another user (uid " + std::to_string(*owner.Uid) + ")";
  } else {
    return std::nullopt;
  }
  return ws::ConnectionRefusal{403, std::string(forbiddenText), std::move(reason)};
}

}  // namespace

asio::awaitable<void> WsHub::broadcast(std::string message) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  for (const auto& member : clients) {
    co_await member->writeText(message);  // a failed write leaves the member in the set
  }
}

asio::awaitable<void> WsHub::join(std::shared_ptr<HubMember> member) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  clients.insert(std::move(member));
}

asio::awaitable<void> WsHub::leave(std::shared_ptr<HubMember> member) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  clients.erase(member);
}

asio::awaitable<std::size_t> WsHub::memberCount() {
  AsyncMutex::Guard guard = co_await Lock.lock();
  co_return clients.size();
}

asio::awaitable<void> handleWatchSpecSocket(ResponseWriter& w, Request& r, Config config) {
  ws::OriginCheck originCheck = [policy = parseOriginPolicy(config.AllowedOrigins)](
                                    const HeaderList& headers) {
    return isHubOriginAllowed(policy, headers);
  };
  const ws::AcceptResult accepted =
      co_await ws::acceptWebSocket(w, r, std::move(originCheck), checkPeerOwner);
  if (!accepted.Conn) {
    logWarn("spec watch client upgrade failed", {{"error", accepted.Error}});
    co_return;
  }
  const std::shared_ptr<ws::Connection> connection = accepted.Conn;
  auto member = std::make_shared<PageMember>(connection);
  co_await hub.join(member);
  logInfo("spec watch client joined");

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
