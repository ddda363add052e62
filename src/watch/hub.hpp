#pragma once
// The change hub: the set of pages (WebSocket connections) that receive the spec watcher's change
// notices, and the WebSocket route /watch-spec/ws through which a page joins it. The process has
// one hub, made by main and handed to the route and to the watcher loops.
//
// Locking: one exclusive async lock guards the member set. Every broadcast holds it for its whole
// run and every join or leave takes it, so writes of notices to one member never overlap and a
// member is never written to after it has left. No other lock is taken while it is held, except a
// member connection's own write lock inside writeText. Each member's write has a deadline, so a
// member that stops reading holds the lock (and with it every watcher loop) for that long at most.
#include "engine/async_mutex.hpp"
#include "engine/config.hpp"
#include "http/cors.hpp"
#include "http/exchange.hpp"
#include "ws/connection.hpp"
#include "ws/handshake.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine {

/// One member of the hub: something a notice can be written to as one WebSocket text message.
class HubMember {
 public:
  virtual ~HubMember() = default;
  /// Writes `message` as one text message. Returns false when the write failed. Must not throw.
  virtual boost::asio::awaitable<bool> writeText(std::string_view message) = 0;
  /// Ends the member's connection at once, so that a pending writeText completes soon (failed).
  /// Called from the broadcasting task's executor. Must not throw.
  virtual void close() = 0;
};

/// Time a member gets to take one change notice.
inline constexpr std::chrono::seconds hubWriteDeadline{10};

class WsHub {
 public:
  explicit WsHub(std::chrono::steady_clock::duration writeDeadline = hubWriteDeadline)
      : WriteDeadline(writeDeadline) {}
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  /// Sends `message` to every member as one text message, one member after the other, under the
  /// lock. A failed write is ignored: the member stays and the others still get the message. A
  /// member whose write is not done within the write deadline is closed and dropped from the set,
  /// with a WARN line "spec watch client dropped".
  boost::asio::awaitable<void> broadcast(std::string message);

  /// Adds `member` to the set (no effect when it is in already).
  boost::asio::awaitable<void> join(std::shared_ptr<HubMember> member);

  /// Removes `member` from the set. When this returns, no broadcast writes to it any more.
  boost::asio::awaitable<void> leave(std::shared_ptr<HubMember> member);

  /// Number of members right now.
  boost::asio::awaitable<std::size_t> memberCount();

 private:
  std::chrono::steady_clock::duration WriteDeadline;
  AsyncMutex Lock;
  std::set<std::shared_ptr<HubMember>> Clients;
};

/// Origin rule of /watch-spec/ws, stricter than the tunnel's: the notices carry the content of
/// local files, so a browser page (a request with a non-empty "Origin") may join only when the
/// setting is a list that names its origin exactly; "*" admits no page. A request without
/// "Origin" (a tool, not a browser page) is admitted.
bool isHubOriginAllowed(const OriginPolicy& policy, const HeaderList& requestHeaders);

/// Peer rule of /watch-spec/ws: admits (nullopt) a connection whose peer socket belongs to the
/// engine's own OS user and is held by a process that is not an engine (engine_peer.hpp: neither
/// this process nor another instance of the engine, which could be dialling for a page or another
/// user). Refuses any other, and any whose owner or process cannot be found (fail-closed), with
/// 403 {"error":"Forbidden"} and the reason for the WARN line. The loopback port is shared by
/// every user of the machine, and the notices carry the content of local files. Blocks for the
/// sock_diag query and a scan of the user's descriptor tables under /proc, once per join.
std::optional<ws::ConnectionRefusal> checkHubPeer(const boost::asio::ip::tcp::socket& socket);

/// Handler of /watch-spec/ws (reached without the CORS layer). Accepts the WebSocket with the
/// tunnel's handshake rules and refusal answers, but decides the origin by isHubOriginAllowed
/// with `config.AllowedOrigins`. The loopback port is shared by every user of the machine, so a
/// connection whose peer socket does not belong to the engine's own OS user (or whose owner
/// cannot be looked up) is refused with 403 {"error":"Forbidden"} and a WARN line. A message
/// from the page longer than `messageLimit` closes it with 1009. The page is a member of `hub`
/// until its connection closes, a read fails or a write of a notice fails; what it sends is read
/// and dropped, pings are answered. Returns when the page has left. The hub holds the page's
/// connection only through this task, so a hub that outlives the event loop never holds a socket.
/// `stopping`, when given, is the engine's shutdown: the page then gets a close frame 1001 and
/// leaves when it answers, a second at most. Refused handshakes (origin, peer) are recorded in
/// `refusals` when given.
boost::asio::awaitable<void> handleWatchSpecSocket(ResponseWriter& w, Request& r, WsHub& hub,
                                                   Config config,
                                                   std::size_t messageLimit = ws::maxMessageBytes,
                                                   StopSignal* stopping = nullptr,
                                                   RefusalLog* refusals = nullptr);

}  // namespace engine
