#include "ws/tunnel.hpp"

#include "base/request_id.hpp"
#include "engine/deadline_guard.hpp"
#include "engine/live_tasks.hpp"
#include "http/cors.hpp"
#include "http/error_reply.hpp"
#include "http/target_url.hpp"
#include "log/logger.hpp"
#include "ws/connection.hpp"
#include "ws/going_away.hpp"
#include "ws/handshake.hpp"
#include "ws/handshake_rules.hpp"
#include "ws/subprotocols.hpp"
#include "ws/tunnel_options.hpp"
#include "ws/tunnel_rules.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace engine::ws {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t closeInternalError = 1011;
constexpr std::string_view targetFailedReason = "Target connection failed";
constexpr std::string_view subprotocolFailedReason = "No subprotocol agreed";
constexpr auto closeReplyWait = std::chrono::seconds(1);

/// What the handler and the pump share. Both run on the page connection's strand, so the
/// flags need no lock.
struct Tunnel {
  std::string RequestID;
  std::shared_ptr<Connection> Page;
  std::shared_ptr<Connection> Target;
  bool PassCloseCodes = false;  // a close frame goes on to the other side, with code and reason
  bool Closed = false;
  bool Closing = false;  // a close was passed on; the other side's answer is awaited
  std::optional<DeadlineGuard> CloseWait;  // bounds that wait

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

/// Tells the page why its tunnel could not be opened: the error notice, a close 1011 with
/// `reason`, then the close steps.
asio::awaitable<void> failTunnel(std::shared_ptr<Connection> page, std::string message,
                                 std::string_view reason) {
  std::string notice = errorNotice(message);
  co_await page->writeMessage(MessageType::Text, notice);
  co_await page->writeClose(closeInternalError, reason);
  co_await closeAfterCloseReply(page);
}

/// The log lines of one direction of the tunnel.
struct PumpLines {
  std::string_view ReadClosed;   ///< the source's read ended other than by a normal close
  std::string_view WriteFailed;  ///< a write to the destination failed
};

/// How a pump ended.
enum class PumpEnd {
  Ended,       ///< the tunnel is over: close both connections
  ClosePassed  ///< a close went on to the other side, whose answer ends the other pump
};

/// Passes the close frame `read` to `to` with its code and reason. The other pump then relays
/// until `to` answers; a second at most, then both connections are closed.
asio::awaitable<PumpEnd> passClose(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Connection> to,
                                   const ReadResult& read) {
  tunnel->Closing = true;
  std::weak_ptr<Tunnel> weak = tunnel;
  tunnel->CloseWait.emplace(to->executor(), closeReplyWait, [weak] {
    if (auto expired = weak.lock()) {
      expired->closeBoth();
    }
  });
  boost::system::error_code ec = co_await to->writeClose(read.CloseCode, read.CloseReason);
  co_return ec ? PumpEnd::Ended : PumpEnd::ClosePassed;
}

/// Relays every data message from `from` to `to`, unchanged and with its type, until a read or a
/// write fails. With close passing, the first close frame read goes on to `to`; once a close
/// has gone on, messages that can no longer be written are dropped while the answer is awaited.
asio::awaitable<PumpEnd> pump(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Connection> from,
                              std::shared_ptr<Connection> to, PumpLines lines) {
  try {
    for (;;) {
      ReadResult read = co_await from->readMessage();
      if (!read.isMessage()) {
        if (!read.isNormalClose()) {
          logDebug(lines.ReadClosed, {{"reqId", tunnel->RequestID}, {"err", read.Error}});
        }
        if (tunnel->PassCloseCodes && !tunnel->Closing &&
            read.Status == ReadStatus::CloseReceived) {
          co_return co_await passClose(tunnel, to, read);
        }
        break;
      }
      boost::system::error_code ec = co_await to->writeMessage(read.Type, read.Data);
      if (ec && tunnel->Closing) {
        continue;
      }
      if (ec) {
        logDebug(lines.WriteFailed, {{"reqId", tunnel->RequestID}, {"err", ec.message()}});
        break;
      }
    }
  } catch (const std::exception& e) {
    logDebug(lines.ReadClosed, {{"reqId", tunnel->RequestID}, {"err", e.what()}});
  }
  co_return PumpEnd::Ended;
}

/// The engine stops: both sides get a close frame 1001. Their answers end the pumps (a close
/// read while a close is under way ends the tunnel); a second at most, then both connections
/// are closed.
asio::awaitable<void> goAway(std::weak_ptr<Tunnel> weak) {
  LiveTask live;
  std::shared_ptr<Tunnel> tunnel = weak.lock();
  if (!tunnel || tunnel->Closed || tunnel->Closing) {
    co_return;  // over, or a close already on its way: its own wait bounds it
  }
  tunnel->Closing = true;
  tunnel->CloseWait.emplace(tunnel->Page->executor(), goingAwayReplyWait, [weak] {
    if (auto expired = weak.lock()) {
      expired->closeBoth();
    }
  });
  std::shared_ptr<Connection> page = tunnel->Page;
  std::shared_ptr<Connection> target = tunnel->Target;
  tunnel.reset();  // the pumps own the tunnel; the wait above ends with it
  co_await page->writeClose(closeGoingAway, goingAwayReason);
  co_await target->writeClose(closeGoingAway, goingAwayReason);
}

/// Page-to-target direction, as a task of its own.
asio::awaitable<void> pumpPageToTarget(std::shared_ptr<Tunnel> tunnel) {
  LiveTask live;
  PumpEnd end = co_await pump(tunnel, tunnel->Page, tunnel->Target,
                              {"ws client read closed", "ws target write failed"});
  if (end == PumpEnd::Ended) {
    tunnel->closeBoth();
  }
}

/// The two connections of a tunnel once both handshakes are done.
struct OpenedTunnel {
  std::shared_ptr<Connection> Page;
  std::shared_ptr<Connection> Target;
};

/// What opening a tunnel needs besides the request.
struct OpenContext {
  std::string RequestID;
  std::string Target;
  OriginCheck Origins;
  std::size_t MessageLimit = 0;
  DialTls Tls;  ///< a TLS profile's context and server name; empty: the default ones
  RefusalLog* Refusals = nullptr;  ///< where a refused handshake is recorded; none when null
};

void logDialFailure(const OpenContext& open, std::string_view error) {
  logWarn("ws target dial failed", {{"reqId", open.RequestID},
                                    {"target", redactPassword(open.Target, "xxxxx")},
                                    {"error", error}});
}

std::string dialFailureMessage(const DialResult& dialed) {
  return dialed.Status != 0
             ? "Target rejected connection with status: " + std::to_string(dialed.Status)
             : "Failed to connect to target WebSocket: " + dialed.Error;
}

/// The page's handshake first, then the dial: a tunnel without subprotocols.
asio::awaitable<OpenedTunnel> acceptThenDial(ResponseWriter& w, Request& r, OpenContext open) {
  AcceptResult accepted =
      co_await acceptWebSocket(w, r, std::move(open.Origins), {}, {}, open.Refusals);
  if (!accepted.Conn) {
    logWarn("ws client upgrade failed", {{"reqId", open.RequestID}, {"error", accepted.Error}});
    co_return OpenedTunnel{};
  }
  // From here on the page connection is closed on every way out: by the close steps, and by its
  // destructor if anything throws.
  std::shared_ptr<Connection> page = std::move(accepted.Conn);
  page->setMessageLimit(open.MessageLimit);

  DialResult dialed = co_await dialWebSocket(
      page->executor(), open.Target, targetHeaders(r.Headers), dialTimeout, std::move(open.Tls));
  if (!dialed.Conn) {
    logDialFailure(open, dialed.Error);
    co_await failTunnel(page, dialFailureMessage(dialed), targetFailedReason);
    co_return OpenedTunnel{};
  }
  co_return OpenedTunnel{std::move(page), std::move(dialed.Conn)};
}

/// The dial first, offering `protocols`, then the page's handshake, whose 101 answer names the
/// target's choice: a tunnel with subprotocols. A failure after the page's checks still opens
/// the page's WebSocket, so that the page reads why.
asio::awaitable<OpenedTunnel> dialThenAccept(ResponseWriter& w, Request& r, OpenContext open,
                                             std::vector<std::string> protocols) {
  if (checkUpgradeRequest(r.Method, r.Headers, open.Origins)) {
    // Refused before anything is dialled; the handshake gives the refusal answer.
    co_return co_await acceptThenDial(w, r, std::move(open));
  }
  std::vector<std::string> pageOffered = offeredSubprotocols(r.Headers);
  HeaderList headers = targetHeaders(r.Headers);
  headers.push_back(Header{std::string(subprotocolHeader), subprotocolOffer(protocols)});
  // The request's strand, which the page connection will have too.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  DialResult dialed = co_await dialWebSocket(executor, open.Target, std::move(headers), dialTimeout,
                                             std::move(open.Tls));

  std::optional<std::string> failure;
  std::string_view closeReason = targetFailedReason;
  SubprotocolChoice choice;
  if (!dialed.Conn) {
    logDialFailure(open, dialed.Error);
    failure = dialFailureMessage(dialed);
  } else {
    choice = checkTargetChoice(protocols, dialed.AnswerHeaders);
    if (!choice.Error) {
      choice = pageAnswerChoice(pageOffered, choice.Chosen);
    }
    if (choice.Error) {
      logDialFailure(open, choice.LogError);
      failure = std::move(choice.Error);
      closeReason = subprotocolFailedReason;
      dialed.Conn->close();
      dialed.Conn.reset();
    }
  }
  std::string answered = failure ? failureAnswerChoice(pageOffered) : choice.Chosen;
  AcceptResult accepted = co_await acceptWebSocket(w, r, std::move(open.Origins), {},
                                                   std::move(answered), open.Refusals);
  if (!accepted.Conn) {
    logWarn("ws client upgrade failed", {{"reqId", open.RequestID}, {"error", accepted.Error}});
    if (dialed.Conn) {
      dialed.Conn->close();
    }
    co_return OpenedTunnel{};
  }
  std::shared_ptr<Connection> page = std::move(accepted.Conn);
  page->setMessageLimit(open.MessageLimit);
  if (failure) {
    co_await failTunnel(page, std::move(*failure), closeReason);
    co_return OpenedTunnel{};
  }
  co_return OpenedTunnel{std::move(page), std::move(dialed.Conn)};
}

/// Puts the TLS profile named `id` into `tls`; the refusal's text when it cannot be used.
std::optional<std::string> chooseTlsProfile(const std::string& target, const std::string& id,
                                            const TlsProfiles* profiles, DialTls& tls) {
  if (std::optional<DialTarget> parsed = parseDialTarget(target); parsed && !parsed->Tls) {
    return "The tlsProfile parameter needs a wss:// target";
  }
  std::shared_ptr<const TlsProfile> profile = profiles != nullptr ? profiles->find(id) : nullptr;
  if (!profile) {
    return "Unknown TLS profile " + quoteString(id) + " (register one with POST /tls-profiles)";
  }
  tls.Context = profile->Context;
  tls.ServerName = profile->Summary.ServerName;
  return std::nullopt;
}

/// Steps before the relay: the checks, the page's handshake and the dial. Returns the
/// established tunnel, or null when the request ended here. Kept apart from the relay loop so
/// that its locals are gone while a tunnel idles.
asio::awaitable<std::shared_ptr<Tunnel>> openTunnel(ResponseWriter& w, Request& r,
                                                    std::string allowedOrigins,
                                                    std::size_t messageLimit,
                                                    const TlsProfiles* profiles,
                                                    RefusalLog* refusals) {
  OpenContext open;
  open.RequestID = nextRequestID();
  open.MessageLimit = messageLimit;
  open.Refusals = refusals;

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
  TunnelOptionsRead options = readTunnelOptions(r.RawQuery);
  if (options.Error) {
    co_await respondPlainError(w, 400, errorJSON(*options.Error));
    co_return nullptr;
  }
  if (options.Options.ProfileID) {
    std::optional<std::string> refusal =
        chooseTlsProfile(*target, *options.Options.ProfileID, profiles, open.Tls);
    if (refusal) {
      co_await respondPlainError(w, 400, errorJSON(*refusal));
      co_return nullptr;
    }
  }
  open.Target = std::move(*target);
  logInfo("ws proxy upgrade request",
          {{"reqId", open.RequestID}, {"target", redactPassword(open.Target, "xxxxx")}});

  open.Origins = [allowedOrigins](const HeaderList& headers) {
    return isOriginAllowed(allowedOrigins, headers);
  };
  std::string requestID = open.RequestID;
  std::string redactedTarget = redactPassword(open.Target, "xxxxx");
  OpenedTunnel opened;
  if (options.Options.Protocols.empty()) {
    opened = co_await acceptThenDial(w, r, std::move(open));
  } else {
    opened = co_await dialThenAccept(w, r, std::move(open), std::move(options.Options.Protocols));
  }
  if (!opened.Page) {
    co_return nullptr;
  }
  logInfo("ws tunnel established", {{"reqId", requestID}, {"target", redactedTarget}});

  auto tunnel = std::make_shared<Tunnel>();
  tunnel->RequestID = std::move(requestID);
  tunnel->Page = std::move(opened.Page);
  tunnel->Target = std::move(opened.Target);
  tunnel->Target->setMessageLimit(messageLimit);
  tunnel->PassCloseCodes = options.Options.PassCloseCodes;
  co_return tunnel;
}

}  // namespace

asio::awaitable<void> handleWebSocket(ResponseWriter& w, Request& r, Config config,
                                      std::size_t messageLimit, const TlsProfiles* profiles,
                                      StopSignal* stopping, RefusalLog* refusals) {
  std::shared_ptr<Tunnel> tunnel =
      co_await openTunnel(w, r, std::move(config.AllowedOrigins), messageLimit, profiles, refusals);
  if (!tunnel) {
    co_return;
  }
  asio::co_spawn(tunnel->Page->executor(), pumpPageToTarget(tunnel),
                 [](const std::exception_ptr&) {});
  StopSignal::Subscription shutdown;
  if (stopping != nullptr) {
    // Runs on the thread that fires the signal, under its lock: it only hands the work over.
    shutdown = stopping->onFire(
        [weak = std::weak_ptr<Tunnel>(tunnel), executor = tunnel->Page->executor()] {
          asio::post(executor,
                     [weak, executor] { asio::co_spawn(executor, goAway(weak), asio::detached); });
        });
  }

  // Target-to-page direction, on the handler's own task.
  PumpEnd end = co_await pump(tunnel, tunnel->Target, tunnel->Page,
                              {"ws target read closed", "ws client write failed"});
  logInfo("ws tunnel closed", {{"reqId", tunnel->RequestID}});
  if (end == PumpEnd::Ended) {
    tunnel->closeBoth();
  }
}

}  // namespace engine::ws
