#pragma once
// The rules of the WebSocket opening handshakes without I/O: the checks on a page's upgrade
// request and their refusal statuses, the accept key, the 101 answer text, the target URL taken
// apart for dialling, the upgrade request sent to a target and the checks on its answer.
#include "http/message.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace engine::ws {

/// A failed handshake check: the status of the refusal and the reason for the log.
struct HandshakeRefusal {
  int Status = 400;
  std::string Reason;
};

/// The status of the origin check's refusal, the only check that answers it.
inline constexpr int originRefusalStatus = 403;

/// Runs checks 1 to 6 on a page's upgrade request in their order and returns the first failure;
/// `originAllowed` is called only when checks 1 to 4 passed.
std::optional<HandshakeRefusal> checkUpgradeRequest(
    std::string_view method, const HeaderList& headers,
    const std::function<bool(const HeaderList&)>& originAllowed);

/// Reason given when the page sent bytes beyond its request before the 101 answer.
inline constexpr std::string_view dataBeforeHandshakeReason =
    "websocket: client sent data before handshake is complete";

/// Base64 of the SHA-1 of `key` followed by the protocol's GUID.
std::string computeAcceptKey(std::string_view key);

/// The whole 101 answer for a request with `key`, ended by the empty line; it names
/// `subprotocol` in Sec-WebSocket-Protocol when that is not empty.
std::string acceptAnswer(std::string_view key, std::string_view subprotocol = {});

/// A target URL taken apart for dialling.
struct DialTarget {
  bool Tls = false;           ///< "wss"
  std::string Host;           ///< host to connect to and to verify (brackets of IPv6 removed)
  std::string Port;           ///< given port, or "80" / "443"
  std::string HostHeader;     ///< host and port as written in the URL
  std::string RequestTarget;  ///< path (at least "/") and query, as written
};

/// Error text of a URL that cannot be dialled.
inline constexpr std::string_view malformedURLError = "malformed ws or wss URL";

/// Prepares a URL text for strict parsing: bytes that URLs never hold literally (blank, '"', '<',
/// '>', '\\', '^', '`', '{', '|', '}' and bytes from 0x80) are percent-encoded, as they would be
/// on the wire. A URL holding a control byte (below 0x20, or 0x7F) is refused (nullopt).
std::optional<std::string> escapeLooseURL(std::string_view url);

/// Takes a target URL apart: scheme "ws" or "wss" in any letter case, a host, no user info.
std::optional<DialTarget> parseDialTarget(std::string_view url);

/// The upgrade request towards a target: request line, Host, Upgrade, Connection,
/// Sec-WebSocket-Key, Sec-WebSocket-Version, then `extra` as given, then the empty line.
std::string buildUpgradeRequest(const DialTarget& target, std::string_view key,
                                const HeaderList& extra);

/// True when a target's answer accepts the upgrade: status 101, "Upgrade" holds "websocket",
/// "Connection" holds "upgrade", "Sec-WebSocket-Accept" matches `key`.
bool isUpgradeAccepted(int status, const HeaderList& headers, std::string_view key);

}  // namespace engine::ws
