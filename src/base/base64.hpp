#pragma once
// Standard base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /") with '=' padding: encoding of answer
// bodies and basic credentials, and decoding for the WebSocket handshake key check.
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Appends the base64 text of `bytes` to `out` (reserves the room once).
void appendBase64(std::string& out, std::string_view bytes);

/// The base64 text of `bytes`.
std::string base64Encode(std::string_view bytes);

/// Decodes padded standard base64. Fails (nullopt) on any byte outside the alphabet (blanks and
/// line breaks included), a length that is not a multiple of 4, or '=' anywhere but in the last
/// one or two places. Unused low bits of the last group need not be zero.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace engine
