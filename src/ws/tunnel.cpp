#include "ws/tunnel.hpp"

#include "base/request_id.hpp"
#include "engine/deadline_guard.hpp"
#include "engine/live_tasks.hpp"
#include "http/cors.hpp"
#include "http/error_reply.hpp"
#include "http/target_url.hpp"
#include "log/logger.hpp"
#include "ws/connection.hpp"
#include "ws/handshake.hpp"
#include "ws/tunnel_rules.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace engine::ws {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t closeInternalError = 1011;
constexpr std::string_view targetFailedReason = "Target connection failed";
constexpr auto closeReplyWait = std::chrono::seconds(1);

/// What the handler and the pump share. Both run on the page connection's strand, so the
/// close-once flag needs no lock.
struct Tunnel {
  std::string RequestID;
  std::shared_ptr<Connection> Page;
  std::shared_ptr<Connection> Target;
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
asio::awaitable<void> closeAfterCloseReply(std::shared_ptr<Connection> conn) {
  std::weak_ptr<Connection> weak = conn;
  DeadlineGuard limit(conn->executor(), closeReplyWait, [weak] {
    if (auto expired = weak.lock()) {
      expired->close();  // fails the read below
    }
  });
  while ((co_await conn->readMessage()).isMessage()) {
  }
  limit.dismiss();
  conn->close();
}

/// The log lines of one direction of the tunnel.
struct PumpLines {
  std::string_view ReadClosed;   ///< the source's read ended other than by a normal close
  std::string_view WriteFailed;  ///< a write to the destination failed
};

/// Relays every data message from `from` to `to`, unchanged and with its type, until a read or a
/// write fails.
asio::awaitable<void> pump(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Connection> from,
                           std::shared_ptr<Connection> to, PumpLines lines) {
  try {
    for (;;) {
      ReadResult read = co_await from->readMessage();
      if (!read.isMessage()) {
        if (!read.isNormalClose()) {
          logDebug(lines.ReadClosed, {{"reqId", tunnel->RequestID}, {"err", read.Error}});
        }
        break;
      }
      boost::system::error_code ec = co_await to->writeMessage(read.Type, read.Data);
      if (ec) {
        logDebug(lines.WriteFailed, {{"reqId", tunnel->RequestID}, {"err", ec.message()}});
        break;
      }
    }
  } catch (const std::exception& e) {
    logDebug(lines.ReadClosed, {{"reqId", tunnel->RequestID}, {"err", e.what()}});
  }
}

/// Page-to-target direction, as a task of its own.
asio::awaitable<void> pumpPageToTarget(std::shared_ptr<Tunnel> tunnel) {
  LiveTask live;
  co_await pump(tunnel, tunnel->Page, tunnel->Target,
                {"ws client read closed", "ws target write failed"});
  tunnel->closeBoth();
}

/// Steps before the relay: the checks, the page's handshake and the dial. Returns the
/// established tunnel, or null when the request ended here. Kept apart from the relay loop so
/// that its locals are gone while a tunnel idles.
asio::awaitable<std::shared_ptr<Tunnel>> openTunnel(ResponseWriter& w, Request& r,
                                                    std::string allowedOrigins,
                                                    std::size_t messageLimit) {
  std::string requestID = nextRequestID();

  std::optional<std::string> target = firstQueryValue(r.RawQuery, "target");
  if (!target || target->empty()) {
    co_await respondPlainError(w, 400,
                               errorJSON("Target WebSocket URL is required (e.g. ?target=wss://" +
                                         std::string(exampleEchoHost) + ")"));
    co_return nullptr;
  }
  if (!isTunnelTargetURL(*target)) {
    co_await respondPlainError(
        w, 400, errorJSON("Invalid target WebSocket URL (must start with ws:// or wss://)"));
    co_return nullptr;
  }
  logInfo("ws proxy upgrade request",
          {{"reqId", requestID}, {"target", redactPassword(*target, "xxxxx")}});

  OriginCheck originCheck = [allowedOrigins](const HeaderList& headers) {
    return isOriginAllowed(allowedOrigins, headers);
  };
  AcceptResult accepted = co_await acceptWebSocket(w, r, std::move(originCheck));
  if (!accepted.Conn) {
    logWarn("ws client upgrade failed", {{"reqId", requestID}, {"error", accepted.Error}});
    co_return nullptr;
  }
  // From here on the page connection is closed on every way out: by the close steps, and by its
  // destructor if anything throws.
  std::shared_ptr<Connection> page = std::move(accepted.Conn);
  page->setMessageLimit(messageLimit);

  HeaderList headers = targetHeaders(r.Headers);
  DialResult dialed = co_await dialWebSocket(page->executor(), *target, std::move(headers));
  if (!dialed.Conn) {
    logWarn("ws target dial failed", {{"reqId", requestID},
                                      {"target", redactPassword(*target, "xxxxx")},
                                      {"error", dialed.Error}});
    std::string message =
        dialed.Status != 0
            ? "Target rejected connection with status: " + std::to_string(dialed.Status)
            : "Failed to connect to target WebSocket: " + dialed.Error;
    std::string notice = errorNotice(message);
    co_await page->writeMessage(MessageType::Text, notice);
    co_await page->writeClose(closeInternalError, targetFailedReason);
    co_await closeAfterCloseReply(page);
    co_return nullptr;
  }
  logInfo("ws tunnel established",
          {{"reqId", requestID}, {"target", redactPassword(*target, "xxxxx")}});

  auto tunnel = std::make_shared<Tunnel>();
  tunnel->RequestID = std::move(requestID);
  tunnel->Page = std::move(page);
  tunnel->Target = std::move(dialed.Conn);
  tunnel->Target->setMessageLimit(messageLimit);
  co_return tunnel;
}

}  // namespace

asio::awaitable<void> handleWebSocket(ResponseWriter& w, Request& r, Config config,
                                      std::size_t messageLimit) {
  std::shared_ptr<Tunnel> tunnel =
      co_await openTunnel(w, r, std::move(config.AllowedOrigins), messageLimit);
  if (!tunnel) {
    co_return;
  }
  asio::co_spawn(tunnel->Page->executor(), pumpPageToTarget(tunnel),
                 [](const std::exception_ptr&) {});

  // Target-to-page direction, on the handler's own task.
  co_await pump(tunnel, tunnel->Target, tunnel->Page,
                {"ws target read closed", "ws client write failed"});
  logInfo("ws tunnel closed", {{"reqId", tunnel->RequestID}});
  tunnel->closeBoth();
}

}  // namespace engine::ws
