#include "watch/hub.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

  void close() override { Connection->close(); }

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

}  // namespace

std::optional<ws::ConnectionRefusal> checkHubPeer(const asio::ip::tcp::socket& socket) {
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

namespace {

// Writes `message` to `member`. When the write is not done by `deadline` the member is closed,
// which ends the write; returns false then.
asio::awaitable<bool> writeWithin(std::shared_ptr<HubMember> member, std::string_view message,
                                  std::chrono::steady_clock::duration deadline) {
  // The timer's handler runs on this task's executor, so the flags need no lock.
  struct Race {
    bool Done = false;
    bool Missed = false;
  };
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([race, member](const boost::system::error_code& ec) {
    if (!ec && !race->Done) {
      race->Missed = true;
      member->close();
    }
  });
  co_await member->writeText(message);  // a failed write leaves the member in the set
  race->Done = true;
  timer.cancel();
  co_return !race->Missed;
}

std::string deadlineText(std::chrono::steady_clock::duration deadline) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  return "change notice not taken within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
}

}  // namespace

asio::awaitable<void> WsHub::broadcast(std::string message) {
  AsyncMutex::Guard guard = co_await Lock.lock();
  for (auto member = clients.begin(); member != clients.end();) {
    if (co_await writeWithin(*member, message, WriteDeadline)) {
      ++member;
      continue;
    }
    logWarn("spec watch client dropped", {{"error", deadlineText(WriteDeadline)}});
    member = clients.erase(member);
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

asio::awaitable<void> handleWatchSpecSocket(ResponseWriter& w, Request& r, Config config,
                                            std::size_t messageLimit) {
  ws::OriginCheck originCheck = [policy = parseOriginPolicy(config.AllowedOrigins)](
                                    const HeaderList& headers) {
    return isHubOriginAllowed(policy, headers);
  };
  const ws::AcceptResult accepted =
      co_await ws::acceptWebSocket(w, r, std::move(originCheck), checkHubPeer);
  if (!accepted.Conn) {
    logWarn("spec watch client upgrade failed", {{"error", accepted.Error}});
    co_return;
  }
  const std::shared_ptr<ws::Connection> connection = accepted.Conn;
  connection->setMessageLimit(messageLimit);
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
