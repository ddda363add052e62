#pragma once
// RFC 6455 frame layer without I/O: parsing and writing frame headers, masking, the rules that
// make a received frame a protocol violation, close codes and close payloads. Used by the
// WebSocket connection, the fuzz target and the unit tests. Pure functions; none throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::ws {

/// The opcodes the standard defines. Received headers keep the raw 4-bit value, which may be
/// one of the reserved ones.
enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

/// Who sent the frames being judged: frames from a client must be masked, frames from a server
/// must not be.
enum class Sender { Client, Server };

using MaskKey = std::array<std::uint8_t, 4>;

/// One parsed frame header.
struct FrameHeader {
  bool Fin = true;
  std::uint8_t Rsv = 0;     ///< the three reserved bits: RSV1 = 4, RSV2 = 2, RSV3 = 1
  std::uint8_t Opcode = 0;  ///< raw 4-bit opcode
  bool Masked = false;
  MaskKey Key{};  ///< valid when Masked
  std::uint64_t PayloadLength = 0;
};

inline constexpr std::size_t maxFrameHeaderSize = 14;
inline constexpr std::size_t maxControlPayload = 125;

/// Result of parsing a header from the start of a byte range.
struct HeaderParse {
  bool Complete = false;  ///< false: more bytes are needed
  std::size_t Size = 0;   ///< Complete: header bytes consumed; else: bytes needed at least
  FrameHeader Header;     ///< valid when Complete
};

/// Parses the frame header at the start of `bytes`. Never fails: every header is well formed
/// once enough bytes are there; the rules are checked by frameFaults.
HeaderParse parseFrameHeader(std::string_view bytes);

/// True for close, ping and pong (opcodes 0x8 to 0xF).
constexpr bool isControlOpcode(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

/// The faults that make a received frame a protocol violation, in a fixed order: reserved bits,
/// unknown opcode, control frame too long or fragmented, continuation without a message, data
/// frame inside a fragmented message, masking against the sender's side, a 64-bit length with the
/// top bit set. `messageInProgress` says whether a fragmented data message has been started.
/// Empty when the frame is acceptable.
std::vector<std::string> frameFaults(const FrameHeader& header, Sender sender,
                                     bool messageInProgress);

/// Writes a frame header into `out` (room for maxFrameHeaderSize bytes) and returns its size.
/// The length uses the shortest encoding; `key` present means masked.
std::size_t writeFrameHeader(char* out, bool fin, Opcode opcode, std::uint64_t payloadLength,
                             const std::optional<MaskKey>& key);

/// XORs `data` with the mask `key`, where `offset` is the position of data[0] inside the frame's
/// payload. Masking twice restores the data.
void applyMask(char* data, std::size_t size, MaskKey key, std::size_t offset = 0);

/// Writes `in` XORed with the mask `key` to `out` in one pass (`out` may equal `in`, but the two
/// must not otherwise overlap); `offset` as for applyMask.
void copyMasked(char* out, const char* in, std::size_t size, MaskKey key, std::size_t offset = 0);

/// True for the close codes a peer may send: 1000-1003, 1007-1013 and 3000-4999.
bool isValidCloseCode(std::uint16_t code);

/// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUTF8(std::string_view text);

/// A received close payload taken apart.
struct ClosePayload {
  std::optional<std::uint16_t> Code;  ///< absent for an empty payload
  std::string_view Reason;            ///< points into the payload
};

/// Splits a close payload; call closePayloadFaults first for payloads from a peer.
ClosePayload parseClosePayload(std::string_view payload);

/// Faults of a received close payload: one byte only, a code outside isValidCloseCode, a reason
/// that is not UTF-8. Empty when fine.
std::vector<std::string> closePayloadFaults(std::string_view payload);

/// The payload of a close frame: empty without a code; otherwise the code in network byte order
/// and the reason, cut (at a character boundary) so that the payload is at most 125 bytes.
std::string makeClosePayload(std::optional<std::uint16_t> code, std::string_view reason);

/// The faults joined by ", ", the reason of a protocol-violation close.
std::string joinFaults(const std::vector<std::string>& faults);

}  // namespace engine::ws
