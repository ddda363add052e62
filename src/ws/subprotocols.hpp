#pragma once
// Subprotocol agreement across a tunnel, without I/O. The engine offers the target the names of
// the "protocol" parameters; the target must choose one of them; the page's 101 answer names the
// choice when the page's own handshake offered it, and nothing when the page offered none. Any
// other outcome fails the tunnel with the message given here.
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::ws {

/// The handshake header that offers and names subprotocols.
inline constexpr std::string_view subprotocolHeader = "Sec-WebSocket-Protocol";

/// The names offered by every Sec-WebSocket-Protocol header of `headers` (letter case of the
/// name ignored), split at commas and trimmed of blanks and tabs, empty items skipped, in order.
std::vector<std::string> offeredSubprotocols(const HeaderList& headers);

/// The header value offering `names`: the names joined by ", ".
std::string subprotocolOffer(const std::vector<std::string>& names);

/// Outcome of a check of the subprotocol: the chosen name, or the error message of the tunnel
/// (for the page, which knows the names) and its kind (for the log, which must not get them:
/// some applications carry a credential as a subprotocol name).
struct SubprotocolChoice {
  std::string Chosen;
  std::optional<std::string> Error;
  std::string_view LogError;
};

/// Checks the target's 101 answer against the names offered to it: exactly one
/// Sec-WebSocket-Protocol header whose value (trimmed) is one of `offered`, compared exactly.
SubprotocolChoice checkTargetChoice(const std::vector<std::string>& offered,
                                    const HeaderList& answerHeaders);

/// The name for the page's 101 answer once the target chose `chosen`: `chosen` when the page
/// offered it, empty when the page offered nothing; an error when the page offered others only.
SubprotocolChoice pageAnswerChoice(const std::vector<std::string>& pageOffered,
                                   std::string_view chosen);

/// The name for the page's 101 answer when the tunnel fails before a choice: the page's first
/// offered name (a browser refuses an answer that names none of its offers, and would then never
/// read the error notice), or empty.
std::string failureAnswerChoice(const std::vector<std::string>& pageOffered);

}  // namespace engine::ws
