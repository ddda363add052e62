#pragma once
// The two WebSocket opening handshakes: accepting a page's WebSocket on a request of the HTTP
// server (checks, refusal answers, take-over, the 101 answer), and dialling a target's WebSocket
// over TCP or TLS (verified certificate and host name, SNI, a time limit over the whole attempt,
// never through a proxy).
#include "http/exchange.hpp"
#include "http/message.hpp"
#include "http/refusal_log.hpp"
#include "ws/connection.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace engine::ws {

/// Decides whether the handshake request's origin may open a WebSocket.
using OriginCheck = std::function<bool(const HeaderList& requestHeaders)>;

struct AcceptResult {
  std::shared_ptr<Connection> Conn;  ///< the page's connection; null when the handshake failed
  std::string Error;                 ///< why it failed (the text for the log line)
};

/// Refusal of a connection by the check of its socket (acceptWebSocket's `connectionCheck`).
struct ConnectionRefusal {
  int Status = 403;
  std::string Text;    ///< the answer's body (a newline is added)
  std::string Reason;  ///< why (the text for the log line)
  /// The reason shown in the status page's refusal list.
  RefusalReason Kind = RefusalReason::OtherUser;
};

/// Decides on the taken-over socket itself (who is at the other end) whether it may open a
/// WebSocket: nullopt admits it.
using ConnectionCheck =
    std::function<std::optional<ConnectionRefusal>(const boost::asio::ip::tcp::socket& socket)>;

/// Accepts the page's WebSocket on request `r`. Checks, in this order: "Connection" holds
/// "upgrade", "Upgrade" holds "websocket" (400), the method is "GET" (405), "Sec-WebSocket-Version"
/// holds "13" (400), `originCheck` (403), "Sec-WebSocket-Key" is base64 of 16 bytes (400). A
/// refusal is answered through `w` as a plain error reply with the status's reason phrase and
/// "Sec-Websocket-Version: 13". Then the connection is taken over; when the page has sent bytes
/// beyond the request already, it is closed without an answer. Otherwise the 101 answer (Upgrade,
/// Connection, Sec-WebSocket-Accept, nothing else) is written on the raw socket, without deadline.
/// When `connectionCheck` is given, it runs on the taken-over socket first; its refusal is
/// written there as a plain error reply (with "Sec-Websocket-Version: 13" and
/// "Connection: close") and the connection is closed. A non-empty `subprotocol` is named in the
/// 101 answer (Sec-WebSocket-Protocol, after Sec-WebSocket-Accept).
/// The refusals of `originCheck` ("origin not allowed") and of `connectionCheck` (its Kind) are
/// recorded in `refusals` when given, with the request's path and Origin.
/// After a successful return `w` must not be used any more. Runs on the request's strand.
boost::asio::awaitable<AcceptResult> acceptWebSocket(ResponseWriter& w, Request& r,
                                                     OriginCheck originCheck,
                                                     ConnectionCheck connectionCheck = {},
                                                     std::string subprotocol = {},
                                                     RefusalLog* refusals = nullptr);

struct DialResult {
  std::shared_ptr<Connection> Conn;  ///< the target's connection; null when the dial failed
  int Status = 0;            ///< the target answered the handshake but refused: its status code
  std::string Error;         ///< why it failed
  HeaderList AnswerHeaders;  ///< the target's 101 answer headers, when the dial succeeded
};

/// The time limit of a dial: TCP connect, TLS handshake and upgrade exchange together.
inline constexpr std::chrono::seconds dialTimeout{10};

/// TLS settings of one dial other than the default ones (a TLS profile's).
struct DialTls {
  std::shared_ptr<boost::asio::ssl::context> Context;  ///< null: the default context
  std::string ServerName;  ///< sent in SNI and verified instead of the URL's host when not empty
};

/// Opens a WebSocket to `target` ("ws://" or "wss://", no user info; anything else fails with
/// "malformed ws or wss URL"). `headers` are sent after the handshake's own headers, as given.
/// The socket is made on `executor`, which must be a strand (give the page connection's, so both
/// connections of a tunnel share it). TLS verifies the chain against the system roots (or
/// SSL_CERT_FILE / SSL_CERT_DIR when set) and the host name, which is also sent as SNI; `tls`
/// replaces that context and that name when it gives them.
boost::asio::awaitable<DialResult> dialWebSocket(
    boost::asio::any_io_executor executor, std::string target, HeaderList headers,
    std::chrono::steady_clock::duration timeout = dialTimeout, DialTls tls = {});

}  // namespace engine::ws
