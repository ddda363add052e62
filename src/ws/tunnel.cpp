#include "ws/tunnel.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/request_id.hpp"
#include "engine/live_tasks.hpp"
#include "http/cors.hpp"
#include "http/error_reply.hpp"
#include "http/target_url.hpp"
#include "log/logger.hpp"
#include "ws/connection.hpp"
#include "ws/handshake.hpp"
#include "ws/tunnel_rules.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t closeInternalError = 1011;
constexpr std::string_view targetFailedReason = "Target connection failed";
constexpr auto closeReplyWait = std::chrono::seconds(1);

/// What the handler and the pump share. Both run on the page connection's strand, so the
/// close-once flag needs no lock.
struct Tunnel {
  std::string RequestID;
  std::shared_ptr<ws::Connection> Page;
  std::shared_ptr<ws::Connection> Target;
  bool Closed = false;

  /// Closes both network connections, without close frames; runs once however often asked.
  void closeBoth() {
    if (Closed) {
      return;
    }
    Closed = true;
    Page->close();
    Target->close();
  }
};

/// After the engine's close frame: reads (and drops) what the page still sends until its close
/// answer arrives or it goes away, a second at most, then closes the network connection.
/// Closing at once would reset a connection with unread bytes in it (a message the page sent
/// meanwhile), and the reset can destroy the notice and the close frame before the page reads
/// them: the page would see 1006 instead of the close code.
asio::awaitable<void> closeAfterCloseReply(std::shared_ptr<ws::Connection> conn) {
  asio::steady_timer limit(conn->executor(), closeReplyWait);
  std::weak_ptr<ws::Connection> weak = conn;
  limit.async_wait([weak](const boost::system::error_code& ec) {
    if (!ec) {
      if (auto expired = weak.lock()) {
        expired->close();  // fails the read below
      }
    }
  });
  while ((co_await conn->readMessage()).isMessage()) {
  }
  limit.cancel();
  conn->close();
}

/// Page-to-target direction.
asio::awaitable<void> pumpPageToTarget(std::shared_ptr<Tunnel> tunnel) {
  LiveTask live;
  try {
    for (;;) {
      ws::ReadResult read = co_await tunnel->Page->readMessage();
      if (!read.isMessage()) {
        if (!read.isNormalClose()) {
          logDebug("ws client read closed", {{"reqId", tunnel->RequestID}, {"err", read.Error}});
        }
        break;
      }
      boost::system::error_code ec = co_await tunnel->Target->writeMessage(read.Type, read.Data);
      if (ec) {
        logDebug("ws target write failed", {{"reqId", tunnel->RequestID}, {"err", ec.message()}});
        break;
      }
    }
  } catch (const std::exception& e) {
    logDebug("ws client read closed", {{"reqId", tunnel->RequestID}, {"err", e.what()}});
  }
  tunnel->closeBoth();
}

/// Steps before the relay: the checks, the page's handshake and the dial. Returns the
/// established tunnel, or null when the request ended here. Kept apart from the relay loop so
/// that its locals are gone while a tunnel idles.
asio::awaitable<std::shared_ptr<Tunnel>> openTunnel(ResponseWriter& w, Request& r, std::string allowedOrigins,
                                                    std::size_t messageLimit) {
  std::string requestID = nextRequestID();

  std::optional<std::string> target = ws::firstQueryValue(r.RawQuery, "target");
  if (!target || target->empty()) {
    co_await respondPlainError(w, 400,
                               errorJSON("Target WebSocket URL is required (e.g. ?target=wss://" +
                                         std::string(ws::exampleEchoHost) + ")"));
    co_return nullptr;
  }
  if (!ws::isTunnelTargetURL(*target)) {
    co_await respondPlainError(w, 400, errorJSON("Invalid target WebSocket URL (must start with ws:// or wss://)"));
    co_return nullptr;
  }
  logInfo("ws proxy upgrade request", {{"reqId", requestID}, {"target", redactPassword(*target, "xxxxx")}});

  ws::OriginCheck originCheck = [allowedOrigins](const HeaderList& headers) {
    return isOriginAllowed(allowedOrigins, headers);
  };
  ws::AcceptResult accepted = co_await ws::acceptWebSocket(w, r, std::move(originCheck));
  if (!accepted.Conn) {
    logWarn("ws client upgrade failed", {{"reqId", requestID}, {"error", accepted.Error}});
    co_return nullptr;
  }
  // From here on the page connection is closed on every way out: by the close steps, and by its
  // destructor if anything throws.
  std::shared_ptr<ws::Connection> page = std::move(accepted.Conn);
  page->setMessageLimit(messageLimit);

  HeaderList headers = ws::targetHeaders(r.Headers);
  ws::DialResult dialed = co_await ws::dialWebSocket(page->executor(), *target, std::move(headers));
  if (!dialed.Conn) {
    logWarn("ws target dial failed", {{"reqId", requestID}, {"target", redactPassword(*target, "xxxxx")}, {"error", dialed.Error}});
    std::string message = dialed.Status != 0
                              ? "Target rejected connection with status: " + std::to_string(dialed.Status)
                              : "Failed to connect to target WebSocket: " + dialed.Error;
    std::string notice = ws::errorNotice(message);
    co_await page->writeMessage(ws::MessageType::Text, notice);
    co_await page->writeClose(closeInternalError, targetFailedReason);
    co_await closeAfterCloseReply(page);
    co_return nullptr;
  }
  logInfo("ws tunnel established", {{"reqId", requestID}, {"target", redactPassword(*target, "xxxxx")}});

  auto tunnel = std::make_shared<Tunnel>();
  tunnel->RequestID = std::move(requestID);
  tunnel->Page = std::move(page);
  tunnel->Target = std::move(dialed.Conn);
  tunnel->Target->setMessageLimit(messageLimit);
  co_return tunnel;
}

}  // namespace

asio::awaitable<void> handleWebSocket(ResponseWriter& w, Request& r, Config config, std::size_t messageLimit) {
  std::shared_ptr<Tunnel> tunnel = co_await openTunnel(w, r, std::move(config.AllowedOrigins), messageLimit);
  if (!tunnel) {
    co_return;
  }
  asio::co_spawn(tunnel->Page->executor(), pumpPageToTarget(tunnel), [](const std::exception_ptr&) {});

  // Target-to-page direction, on the handler's own task.
  try {
    for (;;) {
      ws::ReadResult read = co_await tunnel->Target->readMessage();
      if (!read.isMessage()) {
        if (!read.isNormalClose()) {
          logDebug("ws target read closed", {{"reqId", tunnel->RequestID}, {"err", read.Error}});
        }
        break;
      }
      boost::system::error_code ec = co_await tunnel->Page->writeMessage(read.Type, read.Data);
      if (ec) {
        logDebug("ws client write failed", {{"reqId", tunnel->RequestID}, {"err", ec.message()}});
        break;
      }
    }
  } catch (const std::exception& e) {
    logDebug("ws target read closed", {{"reqId", tunnel->RequestID}, {"err", e.what()}});
  }
  logInfo("ws tunnel closed", {{"reqId", tunnel->RequestID}});
  tunnel->closeBoth();
}

}  // namespace engine
