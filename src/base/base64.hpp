#pragma once
// Standard base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /") with '=' padding: encoding of answer
// bodies and basic credentials, decoding for the WebSocket handshake key check and for request
// bodies that a page sends as base64 text.
#include <cstddef>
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

/// Why a text is not padded standard base64 (see base64DecodeInPlace).
struct Base64Fault {
  enum class Kind {
    None,       ///< the text decoded
    Length,     ///< its length is not a multiple of 4 (and all its bytes are base64 or '=')
    Character,  ///< the byte at Offset is outside the alphabet
    Padding,    ///< the '=' at Offset is not in the last one or two places
  };
  Kind What = Kind::None;
  std::size_t Offset = 0;  ///< of the offending byte (Character, Padding)
  char Byte = 0;           ///< the offending byte (Character)

  explicit operator bool() const noexcept { return What != Kind::None; }
};

/// Decodes padded standard base64 under the rules of base64Decode, in place: the bytes are
/// written over the text (each group of 4 characters becomes at most 3 bytes, behind the
/// characters still to read), so a large body needs no second buffer. On success `text` holds
/// the bytes; after a fault its content is unspecified. Pure.
Base64Fault base64DecodeInPlace(std::string& text);

/// The fault as a short English phrase, e.g. "byte ' ' at offset 12 is not a base64 character"
/// or "length 5 is not a multiple of 4". A control or non-ASCII byte is written as 0xNN.
std::string describeBase64Fault(const Base64Fault& fault, std::size_t length);

}  // namespace engine
