#include "relay/stream_head.hpp"

#include "json/writer.hpp"

#include <utility>

namespace engine {
namespace {

/// What an error envelope's head holds besides its message, with room to spare: the members,
/// the request id, the engine's name, the times.
constexpr std::size_t errorHeadOverhead = 1024;

/// The most that one byte of a message can take in the head: a control byte or an HTML character
/// is written as a six-byte \u escape, and so is each byte of an invalid UTF-8 sequence.
constexpr std::size_t maxEscapedBytesPerByte = 6;

constexpr std::string_view cutNote = " ... (error text cut to fit X-Relay-Head)";

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

}  // namespace

std::string relayHeadText(const ProxyResponse& envelope) {
  return json::asciiOnlyJSON(encodeEnvelope(envelope, EnvelopeForm::HeadOnly));
}

std::string relayHeadTooLargeText(std::size_t size, std::size_t limit) {
  return "Failed to read response: answer head too large to pass to the page as X-Relay-Head (" +
         std::to_string(size) + " bytes, limit " + std::to_string(limit) + ")";
}

std::string fitRelayErrorText(std::string message, std::size_t limit) {
  const std::size_t room = limit > errorHeadOverhead ? limit - errorHeadOverhead : 0;
  const std::size_t keep = room / maxEscapedBytesPerByte;
  if (message.size() <= keep) {
    return message;
  }
  std::size_t end = keep > cutNote.size() ? keep - cutNote.size() : 0;
  // A UTF-8 character is never split: the cut goes back to its first byte.
  for (int back = 0; back < 3 && end > 0 && isContinuationByte(message[end]); ++back) {
    --end;
  }
  message.resize(end);
  message.append(cutNote);
  return message;
}

}  // namespace engine
