#pragma once
// The tunnel's rules without I/O: reading the "target" query parameter, the check of the target
// URL before the handshake, the page headers passed on to the target, and the error notice with
// its double-quoted message.
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::ws {

/// Host of the public echo service named in the usage answer.
inline constexpr std::string_view exampleEchoHost = "echo.websocket.org";

/// First value of query parameter `name` in a raw query, decoded ('+' as blank, %XX escapes).
/// Pairs separated by '&'; a pair holding ';' or a bad escape is skipped. Absent: nullopt.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

/// Every value of query parameter `name`, in order, read as firstQueryValue reads the first.
std::vector<std::string> allQueryValues(std::string_view rawQuery, std::string_view name);

/// True when `target` parses as a URL whose scheme, in small letters, begins with "ws".
bool isTunnelTargetURL(std::string_view target);

/// The page's handshake headers passed on to the target: every header except the hop-by-hop
/// ones, those whose name begins with "sec-websocket" (any letter case) and "Host"; each under
/// its canonical name, in the order received.
HeaderList targetHeaders(const HeaderList& pageHeaders);

/// `text` as a double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v, other
/// control characters as \xNN, bytes that are not valid UTF-8 as \xNN, non-printing characters
/// beyond ASCII as \uNNNN or \UNNNNNNNN, everything else as it is.
std::string quoteString(std::string_view text);

/// The error notice sent to the page after a failed dial: {"type":"error","message":"..."}.
std::string errorNotice(std::string_view message);

}  // namespace engine::ws
